// The file browser's inspector: a prompt for no selection, a count and one
// recovery button for several nodes, and for one node a preview of its
// contents with its name, path, notice, details and actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "SovantaApp/Components.h"
#include "SovantaApp/Models/Session.h"
#include "SovantaApp/Threads.h"
#include "SovantaCore/Model.h"
#include "SovantaCore/Recovery/Recovery.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace sovanta::app {

class Callout;
class QuickLookView;
class SingleFilePreview;

using RecoverRequest = std::function<void(std::vector<FileNodePtr>)>;

class PreviewPane : public QWidget {
    Q_OBJECT
public:
    PreviewPane(SessionPtr session, RecoverRequest onRecover, QWidget* parent = nullptr);

    // The browser's selection, in row order. One node keeps its preview while
    // the same node stays selected.
    void setNodes(std::vector<FileNodePtr> nodes);
    const std::vector<FileNodePtr>& nodes() const { return nodes_; }
    // What several nodes would recover (the browser counts it); shown under
    // their count, nothing while it is being counted, and in its place the
    // sentence that says why when it could not be counted.
    void setSummary(const std::optional<RecoverySelection>& summary, std::string failure = {});

    // What the pane shows now; the single preview is null unless one node is selected.
    SingleFilePreview* single() const { return single_; }
    QWidget* emptyState() const { return empty_; }
    QWidget* severalView() const { return several_; }
    QLabel* severalCount() const { return severalCount_; }
    QLabel* severalBytes() const { return severalBytes_; }
    QPushButton* severalRecover() const { return severalRecover_; }

    // Opens a file in the desktop's default application for its type; tests replace it.
    static std::function<void(const std::string& path)>& openFileHook();

private:
    void showSeveral();
    void dropSingle();

    SessionPtr session_;
    RecoverRequest onRecover_;
    std::vector<FileNodePtr> nodes_;
    std::optional<RecoverySelection> summary_;
    std::string countFailure_;
    QStackedLayout* stack_;
    QWidget* empty_;
    QWidget* several_;
    QLabel* severalCount_;
    QLabel* severalBytes_;
    QPushButton* severalRecover_;
    SingleFilePreview* single_ = nullptr;
};

// The preview of one node. Made afresh for each node: its state starts empty
// and its load starts when it is made.
class SingleFilePreview : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int previewPixels = 900;
    static constexpr uint64_t automaticLimit = 41943040;  // 40 MiB

    SingleFilePreview(SessionPtr session, FileNodePtr node, RecoverRequest onRecover, QWidget* parent = nullptr);
    ~SingleFilePreview() override;

    // The node is no longer shown: its loads are no longer wanted.
    void leave();

    const FileNodePtr& node() const { return node_; }
    const std::optional<QImage>& image() const { return image_; }
    const std::optional<std::string>& quickLookURL() const { return quickLookURL_; }
    bool loading() const { return loading_; }
    bool broken() const { return broken_; }
    // The picture is too large to decode, which says nothing of the file.
    bool pictureTooLarge() const { return pictureTooLarge_; }
    // The copy was made and its viewer could not show it, or, asked for
    // with the button, has no view of its kind.
    bool couldNotShow() const { return couldNotShow_; }
    // Why the temporary copy could not be made (its folder unfit or full), or
    // the preview's work failed; empty otherwise.
    const std::string& copyProblem() const { return copyProblem_; }

    // Reads the node's preview on the preview queue: its thumbnail for a
    // picture, else (up to 40 MiB unless forced) a temporary copy.
    void load(bool force);

    // The preview area's current content, and the regions below it.
    QWidget* previewContent() const;
    QuickLookView* quickLookView() const { return quickLook_; }
    QWidget* imageView() const { return imageView_; }
    QPushButton* manualLoadButton() const { return manualLoad_; }
    QLabel* tooLargeCaption() const { return tooLarge_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* pathLabel() const { return path_; }
    Callout* notice() const { return notice_; }
    // The details grid's rows, label and value, in order.
    std::vector<std::pair<std::string, std::string>> details() const;
    ActionButton* recoverButton() const { return recover_; }
    ActionButton* sectorsButton() const { return sectors_; }
    ActionButton* openButton() const { return open_; }

    // The sector-aligned offset that "Sektorer" jumps to, when the node has one.
    static std::optional<uint64_t> sectorJumpOffset(const FileNode& node, int64_t sectorSize);

signals:
    // The load's state changed (image, copy, loading or broken).
    void stateChanged();

private:
    struct Outcome;
    void apply(Ticket::Token load, const std::function<void()>& change);
    void refresh();
    void buildPreviewArea(QVBoxLayout* column);
    void buildDetails(QVBoxLayout* column);
    void buildActions(QVBoxLayout* column);
    void refreshNotice();
    void viewerShown();
    void refreshFolderSummary();
    void jumpToSectors();

    SessionPtr session_;
    FileNodePtr node_;
    RecoverRequest onRecover_;

    std::optional<QImage> image_;
    std::optional<std::string> quickLookURL_;
    bool loading_ = false;
    bool broken_ = false;
    bool pictureTooLarge_ = false;
    std::string copyProblem_;
    bool forced_ = false;
    bool couldNotShow_ = false;
    // Only the newest load of the shown node changes the state, and only
    // while the node is shown is its load wanted on the preview queue.
    std::shared_ptr<Ticket> loads_ = std::make_shared<Ticket>();

    QStackedLayout* area_ = nullptr;
    FittedImage* imageView_ = nullptr;
    QuickLookView* quickLook_ = nullptr;
    QWidget* loadingView_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* folderSummary_ = nullptr;
    QLabel* folderCounts_ = nullptr;
    QLabel* folderBytes_ = nullptr;
    QPushButton* manualLoad_ = nullptr;
    QLabel* tooLarge_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* path_ = nullptr;
    QVBoxLayout* noticeSlot_ = nullptr;
    Callout* notice_ = nullptr;
    std::vector<std::pair<QLabel*, QWidget*>> rows_;
    ActionButton* recover_ = nullptr;
    ActionButton* sectors_ = nullptr;
    ActionButton* open_ = nullptr;
};

}  // namespace sovanta::app
