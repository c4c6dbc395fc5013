#include "Desktop.h"

#include "Localization.h"
#include "Presentation.h"
#include "Theme.h"

#include <QAudioOutput>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace quorvik {

void revealInFileManager(const QString& folder)
{
    const QUrl url = QUrl::fromLocalFile(folder);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(url);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{url.toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, url] {
        if (watcher->isError()) QDesktopServices::openUrl(url);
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
        if (reveal && box->clickedButton() == reveal && folder) revealInFileManager(*folder);
    });
    box->open();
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
        connect(open, &QPushButton::clicked, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
        layout->addWidget(open, 0, Qt::AlignLeft);
    }
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(localized("닫기"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace quorvik
