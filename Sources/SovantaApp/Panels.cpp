#include "SovantaApp/Panels.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QStyle>
#include <QTreeView>

namespace sovanta::app::Panels {

namespace {

// The type column's kinds that Qt names with texts its Danish translation
// lacks (a folder, a drive, a link that leads nowhere); a file keeps the
// description of its type.
class DanishFileTypes final : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override {
        if (info.isRoot()) return QStringLiteral("Drev");
        if (info.isFile()) return QFileIconProvider::type(info);
        if (info.isDir()) return QStringLiteral("Mappe");
        if (info.isSymLink()) return QStringLiteral("Genvej");
        return QStringLiteral("Ukendt");
    }
};

// Qt's own panel with the file types in Danish and its date column wide
// enough for a whole date in the system's format (Qt makes room for a year of
// two digits).
void prepare(QFileDialog& dialog) {
    // As long as the program: the panel does not own it.
    static auto* types = new DanishFileTypes;
    dialog.setIconProvider(types);
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view) return;
    const QString widest =
        QLocale::system().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat);
    const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const QFontMetrics metrics = view->fontMetrics();
    const int width = metrics.horizontalAdvance(widest) + margin + metrics.averageCharWidth();
    QHeaderView* header = view->header();
    if (header->count() > 3 && header->sectionSize(3) < width) header->resizeSection(3, width);
}

}  // namespace

std::optional<std::string> systemOpenFile(const OpenFile& request) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(request.title));
    // Qt's own dialog, so that the message can stand in it.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::ApplicationModal);
    prepare(dialog);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(QString::fromStdString(request.message), &dialog);
        message->setTextFormat(Qt::PlainText);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return files.front().toStdString();
}

std::optional<std::string> systemChooseFolder(const ChooseFolder& request) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(request.title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(request.confirm));
    dialog.setWindowModality(Qt::ApplicationModal);
    prepare(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto folders = dialog.selectedFiles();
    if (folders.isEmpty() || folders.front().isEmpty()) return std::nullopt;
    return folders.front().toStdString();
}

namespace {

// The save panel that asks whether to replace an existing file only when the
// caller will replace it.
class SavePanel : public QFileDialog {
public:
    SavePanel(QWidget* parent, const QString& title, std::function<bool(const std::string&)> keeps)
        : QFileDialog(parent, title), keeps_(std::move(keeps)) {
        // Qt's own dialog, whose question comes from accept().
        if (keeps_) setOption(QFileDialog::DontUseNativeDialog, true);
    }

    void accept() override {
        if (keeps_) {
            const QStringList files = selectedFiles();
            setOption(QFileDialog::DontConfirmOverwrite,
                      !files.isEmpty() && QFileInfo::exists(files.front()) && keeps_(files.front().toStdString()));
        }
        QFileDialog::accept();
    }

private:
    std::function<bool(const std::string&)> keeps_;
};

}  // namespace

std::optional<std::string> systemSaveFile(const SaveFile& request) {
    SavePanel dialog(QApplication::activeWindow(), QString::fromStdString(request.title), request.keeps);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(QString::fromStdString(request.proposedName));
    dialog.setWindowModality(Qt::ApplicationModal);
    prepare(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return files.front().toStdString();
}

void systemShowInFileManager(const std::string& path) {
    const QString file = QString::fromStdString(path);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // The answer comes later: the window never waits for a file manager.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, folder] {
        // No file manager answered: open the folder that holds it.
        if (watcher->isError()) QDesktopServices::openUrl(folder);
        watcher->deleteLater();
    });
}

}  // namespace sovanta::app::Panels
