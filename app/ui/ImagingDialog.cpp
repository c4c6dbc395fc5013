/*
 * Walks the user through three pages: picking the image file, watching the copy and reading the
 * outcome. start() does the blocking work on a detached thread that touches no widget itself; it
 * posts closures to the window's thread, and those call showStatus() and finish(). Both sides hold
 * a shared Control, so a cancel works whether or not the job exists yet and whether or not the
 * dialog is still there. m_state decides which page shows and which calls are ignored, and after
 * construction it changes through setState().
 */
#include "ImagingDialog.h"

#include "Localization.h"
#include "Presentation.h"
#include "Theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

namespace quorvik {

namespace {

// The window shows the figures this often; the copier reports every read.
constexpr double publishInterval = 0.2;

// Plain text is forced because QLabel otherwise guesses the format, and a disk name containing
// markup would be rendered instead of shown as it is.
QLabel* wrapped(const QString& content, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Any number other than 1 or 2 gets the third text, so a pass of 3 and a pass of 4 would read the
// same.
QString passText(int pass)
{
    switch (pass) {
    case 1: return localized("1차 · 큰 단위로 빠르게 복사");
    case 2: return localized("2차 · 건너뛴 곳을 섹터 단위로 읽기");
    default: break;
    }
    return localized("3차 · 읽지 못한 섹터 다시 읽기");
}

// Runs on the window's thread when the dialog still exists.
void post(const QPointer<ImagingDialog>& dialog, std::function<void(ImagingDialog&)> work)
{
    // qApp is the receiver, not the dialog, because the dialog may be destroyed on its own thread
    // while the copying thread is here. The pointer is tested inside the queued closure, on the
    // thread that destroys the dialog, so it can't go away between the test and the call.
    QMetaObject::invokeMethod(
        qApp, [dialog, work = std::move(work)] {
            if (dialog) work(*dialog);
        },
        Qt::QueuedConnection);
}

} // namespace

// What the window's thread shares with the copying thread: the job, once it
// exists, to cancel it.
struct ImagingDialog::Control {
    std::mutex lock;
    ImageJob* job = nullptr;
    // Remembers a cancel that comes before the job exists; start() looks at it when it publishes
    // the job.
    bool cancelled = false;

    void cancel()
    {
        // Holding the lock through job->cancel() keeps the copying thread from clearing the
        // pointer, and then destroying the job, in the middle of the call.
        const std::lock_guard hold(lock);
        cancelled = true;
        if (job) job->cancel();
    }
};

// Builds the three pages in the order setState() relies on: choosing is index 0, copying 1,
// finished 2.
ImagingDialog::ImagingDialog(const DiskFacts& disk, std::shared_ptr<DiskServices> services, QWidget* parent)
    : QDialog(parent), m_disk(disk), m_services(std::move(services)), m_pages(new QStackedWidget(this))
{
    setWindowTitle(localized("디스크 이미지 만들기"));
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->addWidget(wrapped(localized("%1의 이미지 만들기").arg(m_disk.displayName), Type::title3(), this));
    layout->addWidget(m_pages);

    // Choosing the file.
    auto* choosing = new QWidget(m_pages);
    auto* choosingLayout = new QVBoxLayout(choosing);
    choosingLayout->setContentsMargins(0, 0, 0, 0);
    choosingLayout->addWidget(wrapped(localized("고장 나고 있는 디스크는 읽을 때마다 더 상할 수 있습니다. 좋은 부분을 한 번씩만 읽어 "
                                                "이미지 파일로 옮긴 뒤, 디스크 대신 그 이미지를 스캔하세요. 읽지 못한 곳은 0으로 "
                                                "채우고 기록해 둡니다. 이미지는 이 디스크가 아닌 다른 디스크에 저장해야 하고, 디스크 "
                                                "크기(%1)만큼 공간이 필요합니다. 같은 파일을 다시 고르면 멈춘 곳부터 이어서 만듭니다.").arg(fileSizeText(m_disk.size)),
                                        Type::body(), choosing));
    m_refusal = new TintedLabel(QString(), [] { return Brand::bad.color(); }, choosing);
    m_refusal->setWordWrap(true);
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setFont(Type::body());
    m_refusal->hide();
    choosingLayout->addWidget(m_refusal);
    auto* chooseRow = new QHBoxLayout;
    auto* choose = new BrandButton(localized("이미지 파일 고르기…"), true, choosing);
    auto* close = new QPushButton(localized("닫기"), choosing);
    chooseRow->addWidget(choose);
    chooseRow->addStretch();
    chooseRow->addWidget(close);
    choosingLayout->addStretch();
    choosingLayout->addLayout(chooseRow);
    m_pages->addWidget(choosing);

    // Copying.
    auto* copying = new QWidget(m_pages);
    auto* copyingLayout = new QVBoxLayout(copying);
    copyingLayout->setContentsMargins(0, 0, 0, 0);
    m_bar = new QProgressBar(copying);
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    copyingLayout->addWidget(m_bar);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    // Adds one name and value pair as a grid row and returns the empty value label, which
    // showStatus() fills later.
    const auto figure = [&](int row, const QString& name) {
        grid->addWidget(wrapped(name, Type::headline(), copying), row, 0);
        auto* value = wrapped(QString(), Type::body(), copying);
        grid->addWidget(value, row, 1);
        return value;
    };
    m_rescued = figure(0, localized("복사함"));
    m_bad = figure(1, localized("읽지 못함"));
    m_pass = figure(2, localized("단계"));
    m_rate = figure(3, localized("속도"));
    m_left = figure(4, localized("남은 시간"));
    grid->setColumnStretch(1, 1);
    copyingLayout->addLayout(grid);
    copyingLayout->addStretch();
    auto* cancelRow = new QHBoxLayout;
    m_cancel = new QPushButton(localized("중지"), copying);
    cancelRow->addStretch();
    cancelRow->addWidget(m_cancel);
    copyingLayout->addLayout(cancelRow);
    m_pages->addWidget(copying);

    // The outcome.
    auto* finished = new QWidget(m_pages);
    auto* finishedLayout = new QVBoxLayout(finished);
    finishedLayout->setContentsMargins(0, 0, 0, 0);
    m_outcome = wrapped(QString(), Type::body(), finished);
    finishedLayout->addWidget(m_outcome);
    finishedLayout->addStretch();
    auto* endRow = new QHBoxLayout;
    m_scan = new BrandButton(localized("이미지 스캔하기"), true, finished);
    auto* done = new QPushButton(localized("닫기"), finished);
    endRow->addWidget(m_scan);
    endRow->addStretch();
    endRow->addWidget(done);
    finishedLayout->addLayout(endRow);
    m_pages->addWidget(finished);

    // Overwriting is not confirmed because picking an existing image is how a stopped copy is
    // resumed.
    chooseImage = [this] {
        const QString suggested = QDir::home().filePath(m_disk.kernelName + QStringLiteral(".img"));
        return QFileDialog::getSaveFileName(this, localized("이미지 파일 고르기…"), suggested, localized("디스크 이미지 (*.img)"), nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    connect(choose, &QPushButton::clicked, this, &ImagingDialog::chooseAndStart);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &ImagingDialog::cancel);
    connect(m_scan, &QPushButton::clicked, this, [this] {
        emit scanImageRequested(m_imagePath);
        accept();
    });
    // Escape and the window's close button also end in rejected(), so leaving during a copy stops
    // it; cancel() does nothing in the other states.
    connect(this, &QDialog::rejected, this, &ImagingDialog::cancel);
}

ImagingDialog::~ImagingDialog()
{
    // The copy stops with its map saved; nothing waits for it.
    if (m_control) m_control->cancel();
}

QString ImagingDialog::messageText() const
{
    switch (m_state) {
    case State::choosing: return m_refusal->text();
    case State::finished: return m_outcome->text();
    default: break;
    }
    return QString();
}

// Gives five lines in a fixed order, with an empty line for a figure not yet set, so positions
// stay stable.
QString ImagingDialog::figuresText() const
{
    QStringList parts;
    for (QLabel* label : {m_rescued, m_bad, m_pass, m_rate, m_left}) parts << label->text();
    return parts.join(QLatin1Char('\n'));
}

void ImagingDialog::setState(State state)
{
    m_state = state;
    m_pages->setCurrentIndex(state == State::choosing ? 0 : state == State::finished ? 2 : 1);
    m_cancel->setEnabled(state == State::copying);
}

void ImagingDialog::chooseAndStart()
{
    const QString path = chooseImage ? chooseImage() : QString();
    if (!path.isEmpty()) start(path);
}

void ImagingDialog::start(const QString& imagePath)
{
    // A second copy can't start while one is running or winding down, since m_control refers to a
    // single job.
    if (m_state == State::copying || m_state == State::stopping) return;
    // Made absolute so that a later change of the working directory doesn't matter to the thread:
    // with /tmp current, a/../disk.img becomes /tmp/disk.img.
    m_imagePath = QDir::cleanPath(QDir::current().absoluteFilePath(imagePath));
    m_refusal->hide();
    for (QLabel* label : {m_rescued, m_bad, m_pass, m_rate, m_left}) label->clear();
    m_bar->setValue(0);
    setState(State::copying);

    auto control = std::make_shared<Control>();
    m_control = control;
    // Captured by value along with the services and names, as the thread may outlive the dialog
    // and must not read its members.
    const QPointer<ImagingDialog> self(this);
    // The map sits beside the image, so choosing the same file again goes on
    // where the copy stopped.
    std::thread([self, control, services = m_services, name = m_disk.kernelName, image = m_imagePath] {
        const auto refuse = [&](const ImageJob::Failure& failure) {
            post(self, [failure](ImagingDialog& d) {
                d.m_refusal->setText(failure.text);
                d.m_refusal->show();
                d.setState(State::choosing);
            });
        };
        const auto source = services->resolveSource(name);
        if (!source.has_value()) return refuse({source.error()});
        auto job = ImageJob::prepare(*services, *source, image, image + QStringLiteral(".map"), true);
        if (!job.has_value()) return refuse(job.error());
        {
            // Publishing the pointer and testing the flag under one lock closes the gap: a cancel
            // that came first is passed on here, a later one finds the pointer.
            const std::lock_guard hold(control->lock);
            if (control->cancelled) (*job)->cancel();
            control->job = job->get();
        }
        ImagingRate rate;
        QElapsedTimer clock;
        clock.start();
        // Starts one interval in the past so the first report is shown at once: 0.0 - (-0.2) is
        // 0.2, which passes the test below.
        double published = -publishInterval;
        const auto outcome = (*job)->run([&](const DiskImager::Progress& p) {
            const double now = static_cast<double>(clock.elapsed()) / 1000.0;
            const ImagingStatus status = rate.record(p, now);
            if (now - published >= publishInterval) {
                published = now;
                post(self, [status](ImagingDialog& d) { d.showStatus(status); });
            }
            return true;
        });
        {
            // The job is destroyed when this thread ends, so the pointer is cleared first; a
            // cancel after this sets just the flag.
            const std::lock_guard hold(control->lock);
            control->job = nullptr;
        }
        post(self, [outcome](ImagingDialog& d) { d.finish(outcome); });
    }).detach();
}

void ImagingDialog::cancel()
{
    if (m_state != State::copying || !m_control) return;
    m_control->cancel();
    // The page stays in State::stopping until the thread posts its outcome or a refusal.
    setState(State::stopping);
    m_pass->setText(localized("멈추는 중…"));
}

void ImagingDialog::showStatus(const ImagingStatus& s)
{
    // Reports queued before a cancel arrive after it; without this test they would overwrite the
    // stopping text.
    if (m_state != State::copying) return;
    const DiskImager::Progress& p = s.progress;
    // Progress counts what has been tried, readable or not: a total of 500 with 125 untried gives
    // 750 of 1000. A total of 0 shows a full bar and avoids the division.
    m_bar->setValue(p.total == 0 ? 1000 : int(1000.0 * double(p.total - p.untried) / double(p.total)));
    m_rescued->setText(localized("%1 / %2").arg(fileSizeText(p.rescued), fileSizeText(p.total)));
    m_bad->setText(fileSizeText(p.bad));
    m_pass->setText(passText(p.pass));
    m_rate->setText(s.bytesPerSecond ? QStringLiteral("%1/s").arg(fileSizeText(static_cast<std::uint64_t>(*s.bytesPerSecond)))
                                     : localized("재는 중"));
    m_left->setText(s.remaining ? DurationText::remaining(*s.remaining) : localized("알 수 없음"));
}

void ImagingDialog::finish(const Outcome<DiskImager::Result, ImageJob::Failure>& outcome)
{
    m_control.reset();
    // Stays false for a failure and for a stopped copy, which is tested before the bad count
    // because a stopped copy may have bad areas as well.
    bool scannable = false;
    if (!outcome.has_value()) {
        m_outcome->setText(outcome.error().text);
    } else if (outcome->stopped) {
        m_outcome->setText(localized("복사를 멈췄습니다. 지금까지 %1를 옮겼습니다. 같은 이미지 파일을 다시 고르면 멈춘 곳부터 이어서 만듭니다.").arg(fileSizeText(outcome->last.rescued)));
    } else if (outcome->last.bad > 0) {
        m_outcome->setText(localized("이미지를 만들었습니다. 읽지 못한 %1는 0으로 채웠고, 나머지 %2는 그대로 옮겼습니다.").arg(fileSizeText(outcome->last.bad), fileSizeText(outcome->last.rescued)));
        scannable = true;
    } else {
        m_outcome->setText(localized("이미지를 만들었습니다. 디스크 전체(%1)를 읽었습니다. 이제 디스크 대신 이미지를 스캔하세요.").arg(fileSizeText(outcome->last.total)));
        scannable = true;
    }
    m_scan->setVisible(scannable);
    setState(State::finished);
}

} // namespace quorvik
