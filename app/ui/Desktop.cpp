/*
 * Puts questions and notices to the user, hands folders to the file manager, and previews found
 * files. The askTo functions block in exec() and turn the clicked button into an answer, while
 * showNoticeBox and showPathFailure open a box that deletes itself and return at once.
 * chooseDestination runs DestinationDialog and keeps the chosen folder in the settings. In
 * PreviewDialog, build() makes the lasting frame, and showFile() or showUnavailable() fills a body
 * widget that clearBody() throws away at each change. m_current, or -1 for a lone file, decides
 * which controls show, and m_asked ties a fetched copy to the step that asked for it.
 */
#include "Desktop.h"

#include "DocumentText.h"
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
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSlider>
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

#include <climits>

namespace quorvik {

// Returns before the outcome is known. The fallback runs at once when there is no session bus, and
// otherwise from the reply handler when the call ends in an error.
void revealInFileManager(const QString& folder, QWidget* parent)
{
    const QUrl url = QUrl::fromLocalFile(folder);
    // The reply can come seconds later, when the parent may already be destroyed. The guarded
    // pointer is null by then, and the failure message is dropped instead of being shown over a
    // dead widget.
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
    // The watcher has no parent, so closing the window does not cancel the fallback; the handler
    // must therefore delete it. A file manager that stays silent for 5000 ms ends as an error too,
    // so the handler runs in that case as well.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openOrTell] {
        if (watcher->isError()) openOrTell();
        watcher->deleteLater();
    });
}

// The box lives on the heap and deletes itself on closing, because open() returns while it is
// still on screen. A notice with something to reveal is shown as information with a second button;
// one without is shown as a warning.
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
    // The confirming button gives up the accept role when the reveal button holds it. It remains
    // both the default and the escape button, so Enter and Escape close the box without opening a
    // file manager.
    QPushButton* ok = box->addButton(localized("확인"), notice.reveal ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    // The handler runs after this function has returned, so it holds its own copy of notice.reveal
    // and does not refer to the notice.
    QObject::connect(box, &QMessageBox::finished, box, [box, reveal, folder = notice.reveal] {
        if (reveal && box->clickedButton() == reveal && folder) revealInFileManager(*folder, box->parentWidget());
    });
    box->open();
}

// Blocks until answered. While a scan runs there is no save button and the unsaved count is not
// used. Closing the box by any way other than save or discard counts as staying.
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
        box.setInformativeText(localized("찾은 파일 중 %1개를 아직 저장하지 않았습니다. 떠나면 스캔 결과가 사라집니다.").arg(QString::number(unsaved)));
        save = box.addButton(localized("저장…"), QMessageBox::AcceptRole);
    }
    QPushButton* discard = box.addButton(running ? localized("스캔 멈추기") : localized("버리기"), QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton(localized("취소"), QMessageBox::RejectRole);
    // Enter picks saving where it is offered and staying otherwise, so a stray key press cannot
    // throw the results away.
    box.setDefaultButton(save ? save : stay);
    box.setEscapeButton(stay);
    box.exec();
    // The save pointer is null during a scan, and clickedButton() can be null as well; without the
    // first test two nulls would compare equal and read as a wish to save.
    if (save && box.clickedButton() == save) return LeaveChoice::save;
    if (box.clickedButton() == discard) return LeaveChoice::discard;
    return LeaveChoice::stay;
}

// Blocks until answered. Skipping is the default, so Enter makes no numbered copies, and whatever
// is not one of the first two buttons counts as cancelling the whole save.
AgainChoice askToSaveAgain(QWidget* parent, qsizetype already)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Quorvik"));
    box.setText(localized("이미 이 폴더에 저장한 파일이 있습니다"));
    box.setInformativeText(localized("고른 파일 중 %1개는 이 폴더에 저장했습니다. 다시 저장하면 번호가 붙은 사본이 생깁니다.").arg(QString::number(already)));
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

// Only asks: the folder itself is made by DestinationDialog::accept() after a yes. Escape and
// closing the box both count as no.
bool askToCreateFolder(QWidget* parent, const QString& folder)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Quorvik"));
    box.setText(localized("폴더가 없습니다"));
    box.setInformativeText(localized("%1 폴더를 만들어 저장할까요?").arg(folder));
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
    box->setInformativeText(localized("파일은 여기에 있습니다: %1").arg(path));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* copy = box->addButton(localized("경로 복사"), QMessageBox::ActionRole);
    // The copy button must not close the box before the path is copied.
    copy->disconnect();
    // This has to follow the disconnect above, which would remove it too. As the button's one
    // remaining connection it leaves the box open, and the path is captured by value because the
    // box outlives this call.
    QObject::connect(copy, &QPushButton::clicked, box, [path] { QGuiApplication::clipboard()->setText(path); });
    QPushButton* ok = box->addButton(localized("확인"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->open();
}

// Needs the application object to exist, since that object owns the translator. The locale is
// fixed to Korean and not taken from the system, so Qt's own buttons match the program's texts on
// a desktop set to another language.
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
    // A default that a caller may replace after construction; accept() looks it up at the moment
    // it is needed.
    askCreate = [this](const QString& folder) { return askToCreateFolder(this, folder); };
    // Qt's own dialog carries the instruction inside; a desktop's native
    // dialog has a layout of its own, and only its title.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        auto* hint = new QLabel(localized("되찾은 파일을 저장할 폴더를 고르세요. 스캔한 디스크가 아닌 다른 디스크여야 합니다."), this);
        hint->setObjectName(QStringLiteral("instruction"));
        hint->setWordWrap(true);
        // rowCount() is the first row past the existing ones, so the hint lands below Qt's own
        // widgets and spans all their columns without displacing any.
        grid->addWidget(hint, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

// A missing folder has to be made before the base class runs, because QFileDialog refuses a
// directory that does not exist. With no askCreate, a refusal or a failed mkpath, the early return
// keeps the dialog open for another choice.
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
    // The remembered folder may have been deleted or be on a disk no longer mounted; then the
    // dialog keeps its own starting place.
    if (!last.isEmpty() && QFileInfo(last).isDir()) dialog.setDirectory(last);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString folder = dialog.selectedFiles().first();
    // Reached only after an accepted choice, so cancelling leaves the earlier folder remembered.
    // It is stored before any file is saved there.
    settings.setValue(key, folder);
    return folder;
}

namespace {

// At most this many bytes, 1,048,576, are read from a plain text file; the preview of a longer one
// stops there.
constexpr qint64 textLimit = 1 << 20;
// Pictures larger than this are not decoded for the preview (about 1 GiB in memory).
constexpr qint64 imagePixelLimit = qint64(16384) * 16384;

// Gives one line per 16 bytes: offset, hex values, then printable ASCII with dots for the rest. 20
// bytes make two lines, at 00000000 and 00000010; the second has 4 values and 12 blank cells of
// three spaces, which keep the character column aligned. Empty input gives an empty string.
QString hexView(const QByteArray& bytes)
{
    QString text;
    for (qsizetype row = 0; row < bytes.size(); row += 16) {
        const QByteArray line = bytes.mid(row, 16);
        text += QStringLiteral("%1  ").arg(row, 8, 16, QLatin1Char('0'));
        // The cast to quint8 keeps bytes from 0x80 up at two digits; a signed char would be
        // widened as a negative number.
        for (int i = 0; i < 16; ++i) text += i < line.size() ? QStringLiteral("%1 ").arg(quint8(line[i]), 2, 16, QLatin1Char('0')) : QStringLiteral("   ");
        text += QLatin1Char(' ');
        for (char c : line) text += (c >= 32 && c < 127) ? QLatin1Char(c) : QLatin1Char('.');
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace

// m_current stays at -1, which hides the details, the stepping buttons and the save button.
// build() must come first, because showFile() adds its body to the layout made there.
PreviewDialog::PreviewDialog(const QString& path, QWidget* parent) : QDialog(parent)
{
    build();
    showFile(path);
}

PreviewDialog::PreviewDialog(QList<FoundItem> items, int current, const QString& path, Fetch fetch, QWidget* parent)
    : QDialog(parent), m_items(std::move(items)), m_current(current), m_fetch(std::move(fetch))
{
    // An index outside the list falls back to the lone-file state, so later code may index m_items
    // whenever m_current is not negative.
    if (m_current < 0 || m_current >= m_items.size()) m_current = -1;
    build();
    showFile(path);
}

void PreviewDialog::build()
{
    // Closing destroys the dialog, so it has to be created with new and not on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(780, 640);
    auto* layout = new QVBoxLayout(this);
    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_bodyLayout, 1);
    m_details = new QLabel(this);
    m_details->setObjectName(QStringLiteral("details"));
    m_details->setWordWrap(true);
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_details->setFont(Type::callout());
    layout->addWidget(m_details);

    auto* row = new QHBoxLayout;
    m_previous = new QPushButton(localized("이전"), this);
    m_previous->setToolTip(localized("이전 파일 (왼쪽 화살표)"));
    m_next = new QPushButton(localized("다음"), this);
    m_next->setToolTip(localized("다음 파일 (오른쪽 화살표)"));
    m_save = new QPushButton(localized("이 파일 저장…"), this);
    auto* close = new QPushButton(localized("닫기"), this);
    // Otherwise QDialog would let Enter press one of these buttons, though the user had not chosen
    // it.
    for (QPushButton* button : {m_previous, m_next, m_save, close}) button->setAutoDefault(false);
    row->addWidget(m_previous);
    row->addWidget(m_next);
    row->addStretch();
    row->addWidget(m_save);
    row->addWidget(close);
    layout->addLayout(row);
    connect(m_previous, &QPushButton::clicked, this, &PreviewDialog::showPrevious);
    connect(m_next, &QPushButton::clicked, this, &PreviewDialog::showNext);
    // Both the callback and the current item are looked up at the click, so stepping or a later
    // setSave() needs no new connection.
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (m_saveItem && m_current >= 0) m_saveItem(m_items[m_current]);
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    m_save->setVisible(false);
    refreshDetails();
}

// The refresh is what makes the button appear, since visibility depends on the callback being set.
// An empty function hides it again.
void PreviewDialog::setSave(std::function<void(const FoundItem& item)> save)
{
    m_saveItem = std::move(save);
    refreshDetails();
}

// Sees only the keys the focused child did not accept; a control that uses the arrows itself keeps
// them.
void PreviewDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Right || event->key() == Qt::Key_PageDown) return showNext();
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_PageUp) return showPrevious();
    QDialog::keyPressEvent(event);
}

// Moves within the list and ignores a step past either end or without a list: from item 0, a step
// of -1 gives -1 and returns. The old body goes before the fetch, so the new details never stand
// beside the previous file, and kind() is empty until the answer comes.
void PreviewDialog::step(int by)
{
    const int to = m_current + by;
    if (m_current < 0 || to < 0 || to >= m_items.size()) return;
    m_current = to;
    // Each step takes a new number, and an answer counts only if its number is still the latest.
    // After two quick steps numbered 1 and 2, a late answer to 1 finds m_asked at 2 and is
    // dropped.
    const quint64 asked = ++m_asked;
    clearBody();
    m_kind.clear();
    refreshDetails();
    if (!m_fetch) return showUnavailable();
    m_fetch(m_items[to], this, [this, asked](std::optional<QString> path) {
        if (asked != m_asked) return;  // the user has stepped on since
        if (path) showFile(*path);
        else showUnavailable();
    });
}

QString PreviewDialog::detailsText() const { return m_details->text(); }

QString PreviewDialog::shownText() const
{
    // Found by the object name that showFile() gives its text view. The hex view has no name, so
    // the facts page yields an empty string, as do the other kinds.
    const auto* text = m_body ? m_body->findChild<QPlainTextEdit*>(QStringLiteral("text")) : nullptr;
    return text ? text->toPlainText() : QString();
}

// Brings title, buttons and details into line with m_current; call it after changing the index or
// the save callback. For a lone file it hides them and leaves the title to showFile().
void PreviewDialog::refreshDetails()
{
    const bool listed = m_current >= 0;
    m_previous->setVisible(listed);
    m_next->setVisible(listed);
    m_previous->setEnabled(listed && m_current > 0);
    m_next->setEnabled(listed && m_current + 1 < m_items.size());
    m_save->setVisible(listed && m_saveItem);
    m_details->setVisible(listed);
    if (!listed) return;
    const FoundItem& item = m_items[m_current];
    // The position is counted from 1, so index 0 of 12 reads (1/12). arg() applies to the suffix
    // alone, before the name is joined on, so a percent sign in a file name is not taken for a
    // placeholder.
    setWindowTitle(name(item) + QStringLiteral(" (%1/%2)").arg(m_current + 1).arg(m_items.size()));
    const QString modified = modifiedText(item);
    QStringList lines;
    lines << localized("크기: %1").arg(fileSizeText(std::int64_t(item.size)))
          << localized("원래 폴더: %1").arg(displayFolder(item))
          << localized("수정한 날짜: %1").arg(modified.isEmpty() ? localized("알 수 없음") : modified)
          << localized("찾은 방법: %1").arg(label(item.origin))
          << localized("상태: %1").arg(label(item.quality)) + QStringLiteral(" — ") + explanation(item.quality);
    // The extra line appears only when there is an explanation for a guessed name.
    if (const QString guessed = guessedNameExplanation(item); !guessed.isEmpty())
        lines << guessedNameBadge(item) + QStringLiteral(" — ") + guessed;
    m_details->setText(lines.join(QLatin1Char('\n')));
}

void PreviewDialog::clearBody()
{
    // The old body takes its player with it, so a video stops when left.
    delete m_body;
    // shownText() and the next clearBody() test or delete this pointer, so it must not dangle
    // between two bodies.
    m_body = nullptr;
    m_imageSize = {};
}

// Stands in for the file when a step has no fetch function or the fetch answers with no path. The
// details above it stay, as they come from the list and not from the copy.
void PreviewDialog::showUnavailable()
{
    clearBody();
    m_kind = QStringLiteral("unavailable");
    m_body = new QWidget(this);
    auto* layout = new QVBoxLayout(m_body);
    auto* text = new QLabel(localized("파일을 읽지 못했거나 미리 보기에는 너무 큽니다."), m_body);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    m_bodyLayout->addWidget(m_body);
}

// Tries the viewers in turn: image, PDF, media, office document, plain text, then bare facts. Each
// later branch runs only while m_kind is empty, so a viewer that fails must leave it empty for the
// next to get its chance. Everything created here hangs below m_body, which is how clearBody()
// removes it all.
void PreviewDialog::showFile(const QString& path)
{
    clearBody();
    m_kind.clear();
    if (m_current < 0) setWindowTitle(QFileInfo(path).fileName());
    m_body = new QWidget(this);
    auto* layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->addWidget(m_body);
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(path);
    const QString name = mime.name();

    auto showText = [this, layout](const QString& content) {
        auto* text = new QPlainTextEdit(m_body);
        text->setObjectName(QStringLiteral("text"));
        text->setReadOnly(true);
        text->setPlainText(content);
        layout->addWidget(text);
        m_kind = QStringLiteral("text");
    };

    QImageReader reader(path);
    // Cameras store the picture as the sensor saw it and the way it was held
    // beside it; the reader turns it upright.
    reader.setAutoTransform(true);
    if (name.startsWith(QLatin1String("image/")) && reader.canRead()) {
        // The size comes from the header, so an oversized picture is turned down before its pixels
        // are decoded. The product is taken in 64 bits, as 60000 by 60000 would overflow an int.
        const QSize stored = reader.size();
        // Qt's own allocation limit still holds where the header tells no size.
        if (!stored.isValid() || qint64(stored.width()) * stored.height() <= imagePixelLimit) {
            const QImage image = reader.read();
            if (!image.isNull()) {
                m_kind = QStringLiteral("image");
                // Taken after decoding, so a photo stored sideways reports its upright width and
                // height, unlike the stored size above.
                m_imageSize = image.size();
                auto* scroll = new QScrollArea(m_body);
                auto* label = new QLabel(scroll);
                label->setObjectName(QStringLiteral("image"));
                label->setAlignment(Qt::AlignCenter);
                // Pictures are only ever shrunk. 4000 by 3000 fits as 586 by 440 and is scaled
                // down; 200 by 100 would fit as 740 by 370, which is larger, so it is shown at its
                // own size.
                const QSize fit = image.size().scaled(QSize(740, 440), Qt::KeepAspectRatio);
                label->setPixmap(QPixmap::fromImage(image.width() > fit.width() || image.height() > fit.height()
                                                        ? image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                                        : image));
                scroll->setWidget(label);
                scroll->setWidgetResizable(true);
                layout->addWidget(scroll);
            }
        }
    }
    if (m_kind.isEmpty() && name == QLatin1String("application/pdf")) {
        auto* document = new QPdfDocument(m_body);
        // A document that fails to load or has no pages leaves m_kind empty, and the file ends up
        // on the facts page.
        if (document->load(path) == QPdfDocument::Error::None && document->pageCount() > 0) {
            m_kind = QStringLiteral("pdf");
            auto* view = new QPdfView(m_body);
            view->setDocument(document);
            view->setPageMode(QPdfView::PageMode::MultiPage);
            view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
            layout->addWidget(view);
        }
    }
    if (m_kind.isEmpty() && (name.startsWith(QLatin1String("video/")) || name.startsWith(QLatin1String("audio/")))) {
        m_kind = QStringLiteral("media");
        auto* player = new QMediaPlayer(m_body);
        player->setObjectName(QStringLiteral("player"));
        auto* audio = new QAudioOutput(m_body);
        player->setAudioOutput(audio);
        auto* video = new QVideoWidget(m_body);
        player->setVideoOutput(video);
        layout->addWidget(video, 1);
        auto* controls = new QHBoxLayout;
        // Starts out labelled as pause because playback begins at the end of this branch; after
        // that the label follows the player's state.
        auto* play = new QPushButton(localized("일시 정지"), m_body);
        play->setObjectName(QStringLiteral("play"));
        play->setAutoDefault(false);
        auto* seek = new QSlider(Qt::Horizontal, m_body);
        seek->setObjectName(QStringLiteral("seek"));
        auto* time = new QLabel(m_body);
        controls->addWidget(play);
        controls->addWidget(seek, 1);
        controls->addWidget(time);
        layout->addLayout(controls);
        // Minutes are not split into hours: 125000 ms reads 2:05 and 3725000 ms reads 62:05.
        const auto clock = [](qint64 ms) { return QStringLiteral("%1:%2").arg(ms / 60000).arg((ms / 1000) % 60, 2, 10, QLatin1Char('0')); };
        // The slider counts milliseconds in an int while the player uses 64 bits, so both range
        // and value are capped at INT_MAX.
        connect(player, &QMediaPlayer::durationChanged, seek, [seek](qint64 ms) { seek->setRange(0, int(std::min<qint64>(ms, INT_MAX))); });
        connect(player, &QMediaPlayer::positionChanged, seek, [seek, time, player, clock](qint64 ms) {
            // While the user holds the handle, playback must not pull it away; the time label
            // keeps running.
            if (!seek->isSliderDown()) seek->setValue(int(std::min<qint64>(ms, INT_MAX)));
            time->setText(clock(ms) + QStringLiteral(" / ") + clock(player->duration()));
        });
        // sliderMoved comes from dragging and not from setValue(), so the position updates above
        // do not return to the player as seeks.
        connect(seek, &QSlider::sliderMoved, player, [player](int ms) { player->setPosition(ms); });
        connect(player, &QMediaPlayer::playbackStateChanged, play, [play, player](QMediaPlayer::PlaybackState state) {
            const bool ended = player->mediaStatus() == QMediaPlayer::EndOfMedia;
            play->setText(state == QMediaPlayer::PlayingState ? localized("일시 정지") : ended ? localized("다시 재생") : localized("재생"));
        });
        connect(play, &QPushButton::clicked, player, [player] {
            if (player->playbackState() == QMediaPlayer::PlayingState) return player->pause();
            // At the end of the media the button means playing again, so the position goes back to
            // the start first.
            if (player->mediaStatus() == QMediaPlayer::EndOfMedia) player->setPosition(0);
            player->play();
        });
        // The source is set after the connections are made, so the first duration and position
        // signals reach the slider and label.
        player->setSource(QUrl::fromLocalFile(path));
        player->play();
    }
    if (m_kind.isEmpty() && (mime.inherits(QStringLiteral("application/zip")) || name.contains(QLatin1String("opendocument")) ||
                             name.contains(QLatin1String("openxmlformats")))) {
        // Other zip archives come through here too; when no text can be drawn from one, m_kind
        // stays empty and the facts page takes over.
        if (const auto text = documentText(path)) showText(*text);
    }
    if (m_kind.isEmpty() && (mime.inherits(QStringLiteral("text/plain")) || name == QLatin1String("text/csv"))) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.read(textLimit);
            QStringDecoder utf8(QStringDecoder::Utf8);
            QString text = utf8(bytes);
            // Files written on older Korean systems are in EUC-KR (CP949).
            if (utf8.hasError()) {
                // When this decoder is not available, the UTF-8 reading stays, with replacement
                // characters where bytes did not fit.
                QStringDecoder korean("CP949");
                if (korean.isValid()) text = korean(bytes);
            }
            showText(text);
        }
    }
    // The last resort, also reached when a viewer above could not open its file. The first 512
    // bytes make up to 32 rows of hex; if the file cannot be read, the hex view is empty.
    if (m_kind.isEmpty()) {
        m_kind = QStringLiteral("facts");
        QFile file(path);
        QByteArray head;
        if (file.open(QIODevice::ReadOnly)) head = file.read(512);
        auto* facts = new QLabel(QFileInfo(path).fileName() + QStringLiteral("\n") + mime.comment() + QStringLiteral(" · ") +
                                     fileSizeText(std::int64_t(QFileInfo(path).size())),
                                 m_body);
        facts->setFont(Type::headline());
        layout->addWidget(facts);
        auto* hex = new QPlainTextEdit(hexView(head), m_body);
        hex->setReadOnly(true);
        hex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        layout->addWidget(hex, 1);
        auto* open = new QPushButton(localized("기본 앱으로 열기"), m_body);
        open->setAutoDefault(false);
        connect(open, &QPushButton::clicked, this, [this, path] {
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) showPathFailure(this, localized("이 파일을 열 앱이 없습니다"), path);
        });
        layout->addWidget(open, 0, Qt::AlignLeft);
    }
}

} // namespace quorvik
