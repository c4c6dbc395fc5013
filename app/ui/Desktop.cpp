#include "Desktop.h"

#include "Localization.h"
#include "Presentation.h"
#include "Theme.h"

#include <QAudioOutput>
#include <QClipboard>
#include <QGuiApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <QFontDatabase>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace quorvik {

void revealInFileManager(const QString& folder, QWidget* parent)
{
    const QUrl url = QUrl::fromLocalFile(folder);
    const QPointer<QWidget> owner(parent);
    // The last road: the desktop's default handler; when none answers the
    // user is told where the folder is rather than left clicking on nothing.
    const auto openOrTell = [url, folder, owner] {
        if (!QDesktopServices::openUrl(url) && owner)
            showPathFailure(owner, localized("파일 관리자를 열 수 없습니다"), folder);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openOrTell();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{url.toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openOrTell] {
        if (watcher->isError()) openOrTell();
        watcher->deleteLater();
    });
}

void showNoticeBox(QWidget* parent, const Notice& notice)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(notice.title);
    box->setText(notice.title);
    box->setInformativeText(notice.message);
    box->setIcon(notice.reveal ? QMessageBox::Information : QMessageBox::Warning);
    QPushButton* reveal = nullptr;
    if (notice.reveal) reveal = box->addButton(localized("파일 관리자에서 보기"), QMessageBox::AcceptRole);
    QPushButton* ok = box->addButton(localized("확인"), notice.reveal ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    QObject::connect(box, &QMessageBox::finished, box, [box, reveal, folder = notice.reveal] {
        if (reveal && box->clickedButton() == reveal && folder) revealInFileManager(*folder, box->parentWidget());
    });
    box->open();
}

LeaveChoice askToLeaveResults(QWidget* parent, qsizetype unsaved, bool running)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Quorvik"));
    QPushButton* save = nullptr;
    if (running) {
        box.setText(localized("스캔이 진행 중입니다"));
        box.setInformativeText(localized("지금 떠나면 스캔을 멈추고 지금까지 찾은 결과도 사라집니다."));
    } else {
        box.setText(localized("저장하지 않은 파일이 있습니다"));
        box.setInformativeText(localized("찾은 파일 중 %@개를 아직 저장하지 않았습니다. 떠나면 스캔 결과가 사라집니다.",
                                         QString::number(unsaved)));
        save = box.addButton(localized("저장…"), QMessageBox::AcceptRole);
    }
    QPushButton* discard = box.addButton(running ? localized("스캔 멈추기") : localized("버리기"), QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton(localized("취소"), QMessageBox::RejectRole);
    box.setDefaultButton(save ? save : stay);
    box.setEscapeButton(stay);
    box.exec();
    if (save && box.clickedButton() == save) return LeaveChoice::save;
    if (box.clickedButton() == discard) return LeaveChoice::discard;
    return LeaveChoice::stay;
}

AgainChoice askToSaveAgain(QWidget* parent, qsizetype already)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Quorvik"));
    box.setText(localized("이미 이 폴더에 저장한 파일이 있습니다"));
    box.setInformativeText(localized("고른 파일 중 %@개는 이 폴더에 저장했습니다. 다시 저장하면 번호가 붙은 사본이 생깁니다.",
                                     QString::number(already)));
    QPushButton* skip = box.addButton(localized("저장한 파일 건너뛰기"), QMessageBox::AcceptRole);
    QPushButton* again = box.addButton(localized("다시 저장"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(localized("취소"), QMessageBox::RejectRole);
    box.setDefaultButton(skip);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == skip) return AgainChoice::skip;
    if (box.clickedButton() == again) return AgainChoice::saveAgain;
    return AgainChoice::cancel;
}

bool askToCreateFolder(QWidget* parent, const QString& folder)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Quorvik"));
    box.setText(localized("폴더가 없습니다"));
    box.setInformativeText(localized("%@ 폴더를 만들어 저장할까요?", folder));
    QPushButton* create = box.addButton(localized("폴더 만들기"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(localized("취소"), QMessageBox::RejectRole);
    box.setDefaultButton(create);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == create;
}

void showPathFailure(QWidget* parent, const QString& title, const QString& path)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Quorvik"));
    box->setText(title);
    box->setInformativeText(localized("파일은 여기에 있습니다: %@", path));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* copy = box->addButton(localized("경로 복사"), QMessageBox::ActionRole);
    // The copy button must not close the box before the path is copied.
    copy->disconnect();
    QObject::connect(copy, &QPushButton::clicked, box, [path] { QGuiApplication::clipboard()->setText(path); });
    QPushButton* ok = box->addButton(localized("확인"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->open();
}

bool loadQtTranslations()
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

DestinationDialog::DestinationDialog(QWidget* parent) : QFileDialog(parent, localized("저장할 폴더 고르기"))
{
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly);
    setLabelText(QFileDialog::Accept, localized("여기에 저장"));
    askCreate = [this](const QString& folder) { return askToCreateFolder(this, folder); };
    // Qt's own dialog carries the instruction inside; a desktop's native
    // dialog has a layout of its own, and only its title.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        auto* hint = new QLabel(localized("되찾은 파일을 저장할 폴더를 고르세요. 스캔한 디스크가 아닌 다른 디스크여야 합니다."), this);
        hint->setObjectName(QStringLiteral("instruction"));
        hint->setWordWrap(true);
        grid->addWidget(hint, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void DestinationDialog::accept()
{
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty() && !QFileInfo::exists(chosen.first())) {
        if (!askCreate || !askCreate(chosen.first()) || !QDir().mkpath(chosen.first())) return;
    }
    QFileDialog::accept();
}

std::optional<QString> chooseDestination(QWidget* parent)
{
    QSettings settings(QStringLiteral("quorvik"), QStringLiteral("quorvik"));
    const QString key = QStringLiteral("lastDestination");
    DestinationDialog dialog(parent);
    const QString last = settings.value(key).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) dialog.setDirectory(last);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString folder = dialog.selectedFiles().first();
    settings.setValue(key, folder);
    return folder;
}

namespace {

constexpr qint64 textLimit = 1 << 20;

QString hexView(const QByteArray& bytes)
{
    QString text;
    for (qsizetype row = 0; row < bytes.size(); row += 16) {
        const QByteArray line = bytes.mid(row, 16);
        text += QStringLiteral("%1  ").arg(row, 8, 16, QLatin1Char('0'));
        for (int i = 0; i < 16; ++i) text += i < line.size() ? QStringLiteral("%1 ").arg(quint8(line[i]), 2, 16, QLatin1Char('0')) : QStringLiteral("   ");
        text += QLatin1Char(' ');
        for (char c : line) text += (c >= 32 && c < 127) ? QLatin1Char(c) : QLatin1Char('.');
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace

PreviewDialog::PreviewDialog(const QString& path, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QFileInfo(path).fileName());
    setAttribute(Qt::WA_DeleteOnClose);
    resize(760, 560);
    auto* layout = new QVBoxLayout(this);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(path);
    const QString name = mime.name();

    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (name.startsWith(QLatin1String("image/")) && reader.canRead()) {
        const QImage image = reader.read();
        if (!image.isNull()) {
            m_kind = QStringLiteral("image");
            auto* scroll = new QScrollArea(this);
            auto* label = new QLabel(scroll);
            label->setAlignment(Qt::AlignCenter);
            const QSize fit = image.size().scaled(QSize(720, 480), Qt::KeepAspectRatio);
            label->setPixmap(QPixmap::fromImage(image.width() > fit.width() ? image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation) : image));
            scroll->setWidget(label);
            scroll->setWidgetResizable(true);
            layout->addWidget(scroll);
        }
    }
    if (m_kind.isEmpty() && name == QLatin1String("application/pdf")) {
        auto* document = new QPdfDocument(this);
        if (document->load(path) == QPdfDocument::Error::None && document->pageCount() > 0) {
            m_kind = QStringLiteral("pdf");
            auto* view = new QPdfView(this);
            view->setDocument(document);
            view->setPageMode(QPdfView::PageMode::MultiPage);
            view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
            layout->addWidget(view);
        }
    }
    if (m_kind.isEmpty() && (name.startsWith(QLatin1String("video/")) || name.startsWith(QLatin1String("audio/")))) {
        m_kind = QStringLiteral("media");
        auto* player = new QMediaPlayer(this);
        auto* audio = new QAudioOutput(this);
        player->setAudioOutput(audio);
        auto* video = new QVideoWidget(this);
        player->setVideoOutput(video);
        layout->addWidget(video, 1);
        player->setSource(QUrl::fromLocalFile(path));
        player->play();
    }
    if (m_kind.isEmpty() && mime.inherits(QStringLiteral("text/plain"))) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            m_kind = QStringLiteral("text");
            auto* text = new QPlainTextEdit(this);
            text->setReadOnly(true);
            QStringDecoder decode(QStringDecoder::Utf8);
            text->setPlainText(decode(file.read(textLimit)));
            layout->addWidget(text);
        }
    }
    if (m_kind.isEmpty()) {
        m_kind = QStringLiteral("facts");
        QFile file(path);
        QByteArray head;
        if (file.open(QIODevice::ReadOnly)) head = file.read(512);
        auto* facts = new QLabel(QFileInfo(path).fileName() + QStringLiteral("\n") + mime.comment() + QStringLiteral(" · ") +
                                     fileSizeText(std::int64_t(QFileInfo(path).size())),
                                 this);
        facts->setFont(Type::headline());
        layout->addWidget(facts);
        auto* hex = new QPlainTextEdit(hexView(head), this);
        hex->setReadOnly(true);
        hex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        layout->addWidget(hex, 1);
        auto* open = new QPushButton(localized("기본 앱으로 열기"), this);
        connect(open, &QPushButton::clicked, this, [this, path] {
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) showPathFailure(this, localized("이 파일을 열 앱이 없습니다"), path);
        });
        layout->addWidget(open, 0, Qt::AlignLeft);
    }
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(localized("닫기"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace quorvik
