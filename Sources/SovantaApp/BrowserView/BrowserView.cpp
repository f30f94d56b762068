/*
 * Keeps the browser's view-local state (folder, search, filters, sort order, mode and selection)
 * and turns it into the rows of a FileRowsModel. A table and a gallery show those rows and share
 * one QItemSelectionModel. Each setter that affects the listing ends in keyChanged. keyChanged
 * reloads only after the first non-spontaneous show, and only when the ReloadKey differs from the
 * last reload's. reload lists the folder and sorts the rows, then either replaces them or merges
 * them, and drops selected ids whose rows are gone. The selection lives as node ids in selection_
 * and is mirrored into the selection model, with syncingSelection_ stopping the echo back; every
 * change recounts the selection and refreshes the status line, the recover menu and the preview
 * pane.
 */
#include "SovantaApp/BrowserView/BrowserView.h"

#include <algorithm>
#include <cstdlib>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "SovantaApp/BrowserView/Breadcrumb.h"
#include "SovantaApp/BrowserView/FileRowsModel.h"
#include "SovantaApp/BrowserView/FileTable.h"
#include "SovantaApp/BrowserView/FolderTree.h"
#include "SovantaApp/BrowserView/GalleryView.h"
#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"
#include "SovantaApp/Models/SelectionCount.h"
#include "SovantaApp/PreviewPane.h"
#include "SovantaApp/Threads.h"
#include "SovantaApp/Sheets/RecoverSheet.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::app {

namespace {

// Returns the variable's value, or nothing when it is unset; a variable that is set but empty
// still counts as present to callers.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// A menu's text shows "&" as itself, not as a shortcut mark.
QString menuText(const std::string& text) { return qs(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace

// The selection model is made before the columns because makeContent hands it to the table and the
// gallery; splitter_ must exist before the columns, since they are made as its children.
BrowserView::BrowserView(SessionPtr session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), rows_(new FileRowsModel(this)) {
    selectionModel_ = new QItemSelectionModel(rows_, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* toolbar = new QWidget(this);
    makeToolbar(toolbar);
    layout->addWidget(toolbar);
    layout->addWidget(divider(this));

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_, 1);

    splitter_->addWidget(makeFolderTree());
    splitter_->addWidget(makeFileColumn());
    splitter_->addWidget(makeInspector());
    // Only the middle column takes extra width when the window grows; the tree and the inspector
    // keep theirs.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setStretchFactor(2, 0);
    splitter_->setSizes({230, 700, 300});

    // Every change made in the table or the gallery flows back into selection_ through
    // selectionFromViews.
    connect(selectionModel_, &QItemSelectionModel::selectionChanged, this, [this] { selectionFromViews(); });
    connect(table_, &FileTable::sortOrderRequested, this, [this](SortOrder order) { setSortOrder(std::move(order)); });
    connect(table_, &FileTable::primaryAction, this, [this] { tablePrimaryAction(); });
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { tableContextMenu(at); });

    Session* s = session_.get();
    connect(s, &Session::selectedVolumeIDChanged, this, [this] { selectVolume(session_->selectedVolumeID()); });
    connect(s, &Session::volumesChanged, this, [this] { refreshContent(); });
    // The tree is rebuilt first, and then keyChanged sees the new version in the key and reloads.
    connect(s, &Session::treeVersionChanged, this, [this] {
        folderTree_->rebuild();
        refreshContent();
        keyChanged();
    });

    // These calls set the controls and labels from the default state; no rows are listed until the
    // view is first shown.
    refreshFilterControls();
    refreshContent();
    refreshStatus();
    refreshRecoverMenu();
    refreshInspector();
}

BrowserView::~BrowserView() = default;

// MARK: State

ReloadKey BrowserView::reloadKey() const {
    // The key gathers every input of a listing; version makes a tree change reload even when the
    // folder and the filters are unchanged.
    ReloadKey key;
    if (folder_) key.folder = folder_->id;
    key.search = search_;
    key.status = statusFilter_;
    key.category = category_;
    key.goodOnly = goodOnly_;
    key.version = session_->treeVersion();
    return key;
}

const std::vector<FileNodePtr>& BrowserView::rows() const { return rows_->rows(); }

void BrowserView::setFolder(FileNodePtr folder) {
    // Pointers are compared, so picking the shown folder again does nothing and causes no reload.
    if (folder == folder_) return;
    folder_ = std::move(folder);
    breadcrumb_->setNode(folder_);
    breadcrumb_->setVisible(static_cast<bool>(folder_));
    folderTree_->showFolder(folder_);
    refreshRecoverMenu();
    keyChanged();
}

void BrowserView::setSearch(const std::string& text) {
    if (text == search_) return;
    search_ = text;
    refreshFilterControls();
    keyChanged();
}

void BrowserView::setStatusFilter(StatusFilter filter) {
    if (filter == statusFilter_) return;
    statusFilter_ = filter;
    refreshFilterControls();
    keyChanged();
}

void BrowserView::setCategory(std::optional<FileCategory> category) {
    if (category == category_) return;
    category_ = category;
    refreshFilterControls();
    keyChanged();
}

void BrowserView::setGoodOnly(bool on) {
    if (on == goodOnly_) return;
    goodOnly_ = on;
    refreshFilterControls();
    keyChanged();
}

void BrowserView::setMode(BrowserMode mode) {
    // No reload happens: the mode only decides whether the table or the gallery shows the same
    // rows.
    mode_ = mode;
    refreshFilterControls();
    refreshContent();
}

void BrowserView::setShowInspector(bool shown) {
    showInspector_ = shown;
    inspector_->setVisible(shown);
    inspectorButton_->setChecked(shown);
    // A hidden inspector is not kept up to date, since refreshInspector skips it; it catches up
    // here when it is shown.
    if (shown) refreshInspector();
}

void BrowserView::setSelection(std::unordered_set<int64_t> ids) {
    // Ids are stored as given; only those among the rows become selected rows in the views.
    selection_ = std::move(ids);
    applySelectionToViews();
}

void BrowserView::setSortOrder(SortOrder order) {
    sortOrder_ = std::move(order);
    table_->showSortOrder(sortOrder_);
    // Only the order changes: the same rows, sorted again, the same selection.
    std::vector<FileNodePtr> rows = rows_->rows();
    // The third argument follows whether the listing is flattened, just as reload passes it.
    sortRows(rows, sortOrder_, !flattened_);
    showRows(std::move(rows));
    applySelectionToViews();
}

void BrowserView::keyChanged() {
    // Before the first show nothing is listed; showEvent does the first reload.
    if (!appeared_) return;
    // With the same key as the last reload the rows would be the same, so nothing is listed again.
    if (lastKey_ && *lastKey_ == reloadKey()) return;
    reload();
}

// MARK: Reload

void BrowserView::reload() {
    const ReloadKey key = reloadKey();
    // Only the trees grew under the same listing (a scan's merge): the rows
    // are merged, so that the selection and the scroll place stay.
    bool grew = false;
    // Example: the last key is {folder 7, search "", version 3} and the new key is {folder 7,
    // search "", version 4}. With the version copied over, the two compare equal, so grew is true.
    // Had the search changed too, they would differ and the rows would be replaced.
    if (lastKey_ && lastKey_->version != key.version) {
        ReloadKey previous = *lastKey_;
        previous.version = key.version;
        grew = previous == key;
    }
    // The key is recorded even when there is no folder, so a later keyChanged with an unchanged
    // key stays idle.
    lastKey_ = key;
    // Without a folder the table empties, and selection_ is left as it is.
    if (!folder_) {
        showRows({});
        applySelectionToViews();
        return;
    }
    Listing listing = list(*folder_, Filters{search_, statusFilter_, category_, goodOnly_});
    // The flattened and truncated flags feed the status line, the empty page and the sort.
    flattened_ = listing.flattened;
    truncated_ = listing.truncated;
    sortRows(listing.rows, sortOrder_, !flattened_);
    if (grew)
        mergeRows(std::move(listing.rows));
    else
        showRows(std::move(listing.rows));

    // Selected ids whose rows are gone are dropped. Example: a selection of {4, 9} with new rows
    // that hold only id 4 becomes {4}.
    std::unordered_set<int64_t> present;
    present.reserve(rows_->rows().size());
    for (const auto& row : rows_->rows()) present.insert(row->id);
    std::erase_if(selection_, [&](int64_t id) { return !present.count(id); });

    // When nothing stays selected and SOVANTA_TEST_SELECT is set, the first row whose name equals
    // its value is selected.
    if (selection_.empty()) {
        if (auto name = environment("SOVANTA_TEST_SELECT")) {
            for (const auto& row : rows_->rows())
                if (row->name == *name) {
                    selection_.insert(row->id);
                    break;
                }
        }
    }
    // mergeRows clears the model's selection, and replaced rows leave its row ranges pointing at
    // other nodes, so the selection is always pushed again.
    applySelectionToViews();
}

void BrowserView::showRows(std::vector<FileNodePtr> rows) {
    // The flag makes selectionFromViews ignore the model's signals during the swap, so selection_
    // is not overwritten from a half-updated view.
    syncingSelection_ = true;
    rows_->setRows(std::move(rows));
    syncingSelection_ = false;
    // refreshContent picks the table, the gallery or the empty page from the new row count.
    refreshContent();
}

void BrowserView::mergeRows(std::vector<FileNodePtr> rows) {
    // The row at the top of the table stays at the top.
    const FileNodePtr top = rows_->node(table_->indexAt(QPoint(0, 0)).row());
    syncingSelection_ = true;
    // Qt would move and split every range of the selection at each insertion;
    // the reload selects the rows again afterwards, in one step.
    selectionModel_->clearSelection();
    rows_->mergeRows(std::move(rows));
    syncingSelection_ = false;
    // The old top node's new row is found, and the view scrolls only when insertions above that
    // row moved it away from the top.
    if (top) {
        const auto& now = rows_->rows();
        const auto at = std::find(now.begin(), now.end(), top);
        if (at != now.end() && table_->indexAt(QPoint(0, 0)).row() != at - now.begin())
            table_->scrollTo(rows_->index(static_cast<int>(at - now.begin()), 0), QAbstractItemView::PositionAtTop);
    }
    refreshContent();
}

std::vector<FileNodePtr> BrowserView::selectedNodes() const {
    std::vector<FileNodePtr> nodes;
    if (selection_.empty()) return nodes;
    // The rows are walked rather than the ids, which yields row order and leaves out ids no longer
    // listed; the cost grows with the row count.
    for (const auto& row : rows_->rows())
        if (selection_.count(row->id)) nodes.push_back(row);
    return nodes;
}

void BrowserView::applySelectionToViews() {
    syncingSelection_ = true;
    QItemSelection chosen;
    const auto& rows = rows_->rows();
    // The last column index lets each range cover whole rows.
    const int last = sortColumnCount - 1;
    if (!selection_.empty()) {
        int start = -1;
        // Each run of consecutive selected rows becomes one range; the loop goes one past the end
        // so that a run reaching the last row is closed. Example: for rows at indices 0–4 holding
        // ids 1–5 and a selection of {2, 3, 5}, the ranges are rows 1–2 and row 4.
        for (size_t i = 0; i <= rows.size(); ++i) {
            const bool in = i < rows.size() && selection_.count(rows[i]->id);
            const int row = static_cast<int>(i);
            if (in && start < 0) start = row;
            if (!in && start >= 0) {
                chosen.select(rows_->index(start, 0), rows_->index(row - 1, last));
                start = -1;
            }
        }
    }
    // Replacing one selection by another makes Qt compare them range by range,
    // which is quadratic in their runs (every other row of 100,000 held the
    // window for half a minute); emptied first, each step has one side empty
    // and costs a pass over the ranges.
    selectionModel_->clearSelection();
    if (!chosen.isEmpty()) selectionModel_->select(chosen, QItemSelectionModel::Select);
    syncingSelection_ = false;
    // Called directly because the model's own signal was ignored while syncingSelection_ was set.
    selectionChanged();
}

void BrowserView::selectionFromViews() {
    // Signals caused by this class's own updates of the model are ignored.
    if (syncingSelection_) return;
    std::unordered_set<int64_t> ids;
    const auto& rows = rows_->rows();
    // Rows outside the listing are skipped.
    for (const QItemSelectionRange& range : selectionModel_->selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            if (row >= 0 && static_cast<size_t>(row) < rows.size()) ids.insert(rows[static_cast<size_t>(row)]->id);
    selection_ = std::move(ids);
    selectionChanged();
}

void BrowserView::selectionChanged() {
    countSelection();
    refreshStatus();
    refreshRecoverMenu();
    refreshInspector();
}

void BrowserView::countSelection() {
    // Each call takes a new number; a background count compares its number with the latest and
    // gives up once a newer call has come.
    const uint64_t number = ++*selectionCounts_;
    // The old count is dropped at once, so the status line and the preview show no bytes until the
    // new count is in.
    selectionCount_ = {};
    std::vector<FileNodePtr> nodes = selectedNodes();
    if (nodes.empty()) return;
    const uint64_t addedUpTo = FileNode::additions();
    // When the selection holds files only, the count is made right away on this thread.
    if (std::none_of(nodes.begin(), nodes.end(), [](const FileNodePtr& node) { return node->isDirectory; })) {
        selectionCount_ = SelectionCount::now(nodes, addedUpTo);
        return;
    }
    // A folder may hold a whole disk's files: the walk is not the GUI thread's.
    // A selection changed again while this waited: its count is never begun, nor shown.
    QPointer<BrowserView> view(this);
    // The first callback reads the shared atomic, which it holds by shared_ptr, to tell whether
    // this count is still the latest. The second stores the result only if the view still exists
    // and its number is still the latest.
    SelectionCount::start(
        std::move(nodes), addedUpTo, [latest = selectionCounts_, number] { return latest->load() == number; },
        [view, number](SelectionCount::Counted counted) {
            if (!view || number != *view->selectionCounts_) return;
            view->selectionCount_ = std::move(counted);
            view->refreshStatus();
            if (view->showInspector_)
                view->preview_->setSummary(view->selectionCount_.summary, view->selectionCount_.failure);
        });
}

// MARK: Actions

void BrowserView::open(const FileNodePtr& node) {
    if (!node) return;
    if (node->isDirectory) {
        // Opening a folder from a flattened listing clears the search and the filters, so the
        // folder's own contents are shown.
        if (flattened_) {
            search_.clear();
            statusFilter_ = StatusFilter::all;
            category_.reset();
            goodOnly_ = false;
            refreshFilterControls();
        }
        // Reopening the current folder still reloads when clearing the filters changed the key.
        if (node != folder_)
            setFolder(node);
        else
            keyChanged();
        return;
    }
    // A file becomes the only selection, and the preview is shown.
    setSelection({node->id});
    setShowInspector(true);
}

void BrowserView::selectVolume(const std::optional<Uuid>& volumeID) {
    const auto& volumes = session_->volumes();
    if (volumes.empty()) return;
    // Falls back to the first volume when there is no id, or when no volume matches it.
    VolumePtr chosen = volumes.front();
    if (volumeID)
        for (const auto& volume : volumes)
            if (volume->id == *volumeID) {
                chosen = volume;
                break;
            }
    setFolder(chosen->root);
}

void BrowserView::recover(std::vector<FileNodePtr> nodes) {
    if (nodes.empty()) return;
    RecoverRequest request;
    // rootName is computed before the nodes are moved into the request.
    request.rootName = rootName(nodes, session_->volumes(), session_->title);
    request.nodes = std::move(nodes);
    auto* sheet = new RecoverSheet(session_, request.nodes, request.rootName, this);
    recoverRequest_ = std::move(request);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Dismissing this sheet ends its request, unless a newer one took its place.
    connect(sheet, &QDialog::finished, this, [this, id = recoverRequest_->id] {
        if (recoverRequest_ && recoverRequest_->id == id) recoverRequest_.reset();
    });
    sheet->open();
}

void BrowserView::clearRecoverRequest() { recoverRequest_.reset(); }

void BrowserView::jumpToSectors(const FileNodePtr& node) {
    if (!node) return;
    auto offset = firstOffset(*node);
    if (!offset) return;
    // Falls back to 512-byte sectors when there is no source; each session setter is called only
    // when its value differs.
    const uint64_t start = sectorStart(*offset, session_->source ? session_->source->sectorSize : 512);
    if (session_->sectorOffset() != start) session_->setSectorOffset(start);
    if (session_->tab() != SessionTab::sectors) session_->setTab(SessionTab::sectors);
}

QMenu* BrowserView::makeContextMenu(const std::unordered_set<int64_t>& ids, QWidget* parent) {
    std::vector<FileNodePtr> nodes;
    // The nodes come in row order, and ids that are not listed are dropped.
    if (!ids.empty())
        for (const auto& row : rows_->rows())
            if (ids.count(row->id)) nodes.push_back(row);
    auto* menu = new QMenu(parent);
    QAction* recoverAction = menu->addAction(QStringLiteral("Gendan …"));
    // An empty set still gets the recover entry, but it is disabled.
    recoverAction->setEnabled(!nodes.empty());
    connect(recoverAction, &QAction::triggered, this, [this, nodes] { recover(nodes); });
    if (nodes.size() == 1) {
        const FileNodePtr node = nodes.front();
        if (node->isDirectory)
            connect(menu->addAction(QStringLiteral("Åbn mappe")), &QAction::triggered, this,
                    [this, node] { setFolder(node); });
        if (firstOffset(*node))
            connect(menu->addAction(QStringLiteral("Vis i sektorvisning")), &QAction::triggered, this,
                    [this, node] { jumpToSectors(node); });
        // Offered only in a flattened listing: it shows the node's parent folder with the search
        // and filters cleared, as open does for folders.
        if (flattened_ && node->parent())
            connect(menu->addAction(QStringLiteral("Vis i mappe")), &QAction::triggered, this, [this, node] {
                FileNodePtr folder = node->parent();
                if (!folder) return;
                search_.clear();
                statusFilter_ = StatusFilter::all;
                category_.reset();
                goodOnly_ = false;
                refreshFilterControls();
                if (folder != folder_)
                    setFolder(folder);
                else
                    keyChanged();
            });
    }
    return menu;
}

void BrowserView::tableContextMenu(const QPoint& position) {
    std::unordered_set<int64_t> ids;
    const QModelIndex index = table_->indexAt(position);
    if (const FileNodePtr& node = rows_->node(index.row())) {
        // Right-clicking a selected row acts on the whole selection, and any other row acts on
        // that row alone; empty space gives an empty set.
        if (selection_.count(node->id))
            ids = selection_;
        else
            ids.insert(node->id);
    }
    QMenu* menu = makeContextMenu(ids, this);
    // The menu deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(table_->viewport()->mapToGlobal(position));
}

void BrowserView::tablePrimaryAction() {
    const auto nodes = selectedNodes();
    // Only a single selected row is opened; several rows or none do nothing.
    if (nodes.size() == 1) open(nodes.front());
}

// MARK: Showing the state

void BrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shows that come from the window system, such as restoring a minimised window, skip this
    // setup.
    if (event->spontaneous()) return;
    appeared_ = true;
    // The folder is set directly rather than through setFolder, so the listing happens only once,
    // in the reload at the end.
    if (!folder_) {
        const auto& volumes = session_->volumes();
        if (!volumes.empty()) {
            VolumePtr chosen = volumes.front();
            if (const auto& id = session_->selectedVolumeID())
                for (const auto& volume : volumes)
                    if (volume->id == *id) {
                        chosen = volume;
                        break;
                    }
            folder_ = chosen->root;
            breadcrumb_->setNode(folder_);
            folderTree_->showFolder(folder_);
        }
    }
    breadcrumb_->setVisible(static_cast<bool>(folder_));
    // SOVANTA_TEST_GALLERY picks the gallery whenever it is set at all, even empty;
    // SOVANTA_TEST_SEARCH replaces the search text.
    if (environment("SOVANTA_TEST_GALLERY")) mode_ = BrowserMode::gallery;
    if (auto text = environment("SOVANTA_TEST_SEARCH")) search_ = *text;
    refreshFilterControls();
    // reload is called rather than keyChanged, so every such show lists the rows afresh even with
    // an unchanged key.
    reload();
}

void BrowserView::refreshFilterControls() {
    // The text is set only when it differs, which leaves the field untouched while typing; the
    // signal blockers keep these updates from calling the setters back.
    if (QString::fromStdString(search_) != searchField_->text()) {
        QSignalBlocker blocker(searchField_);
        searchField_->setText(qs(search_));
    }
    {
        QSignalBlocker blocker(statusPicker_);
        statusPicker_->setCurrentIndex(statusPicker_->findData(static_cast<int>(statusFilter_)));
    }
    {
        QSignalBlocker blocker(typePicker_);
        // -1 stands for all types, matching the item data of the picker's first entry.
        typePicker_->setCurrentIndex(typePicker_->findData(category_ ? static_cast<int>(*category_) : -1));
    }
    {
        QSignalBlocker blocker(goodOnlyBox_);
        goodOnlyBox_->setChecked(goodOnly_);
    }
    listButton_->setChecked(mode_ == BrowserMode::list);
    galleryButton_->setChecked(mode_ == BrowserMode::gallery);
    inspectorButton_->setChecked(showInspector_);
}

QWidget* BrowserView::shownContent() const { return content_->currentWidget(); }

QString BrowserView::emptyTitle() const { return content_->currentWidget() == empty_ ? emptyTitle_->text() : QString(); }

QString BrowserView::emptyText() const { return content_->currentWidget() == empty_ ? emptyText_->text() : QString(); }

void BrowserView::refreshContent() {
    auto showEmpty = [this](const char* symbolName, const char* title, const char* text) {
        emptySymbol_->setPixmap(Style::symbolPixmap(symbolName, 44, Style::secondaryText()));
        emptyTitle_->setText(QString::fromUtf8(title));
        emptyText_->setText(QString::fromUtf8(text));
        content_->setCurrentWidget(empty_);
    };
    // No volumes takes precedence over everything else. Otherwise rows pick the table or the
    // gallery by mode. With no rows, a flattened listing says that nothing matched, and an
    // unflattened one says that the folder is empty.
    if (session_->volumes().empty())
        showEmpty("externaldrive.badge.questionmark", "Ingen filer endnu", "Kør en scanning under Oversigt.");
    else if (!rows_->rows().empty())
        content_->setCurrentWidget(mode_ == BrowserMode::gallery ? static_cast<QWidget*>(gallery_) : table_);
    else if (flattened_)
        showEmpty("doc.text.magnifyingglass", "Ingen filer matcher", "Prøv at ændre søgningen eller filtrene.");
    else
        showEmpty("doc.text.magnifyingglass", "Mappen er tom", "Der er ingen filer i denne mappe.");
}

void BrowserView::refreshStatus() {
    const auto count = static_cast<int64_t>(rows_->rows().size());
    // A flattened listing counts files found, any other listing counts items.
    countLabel_->setText(qs(Fmt::number(count) + (flattened_ ? " filer fundet" : " elementer")));
    truncatedLabel_->setVisible(truncated_);
    // The text is set even while the label is hidden, so it is ready when truncated_ turns on.
    truncatedLabel_->setText(qs("(viser de første " + Fmt::number(count) + ")"));
    if (selection_.empty()) {
        selectionLabel_->hide();
    } else {
        // The bytes are those a recovery would write, once they are counted.
        std::string text = Fmt::number(static_cast<int64_t>(selectedNodes().size())) + " markeret";
        // The bytes appear once a count is in, and a failed count says so; while counting, only
        // the number of rows is shown.
        if (selectionCount_.summary)
            text += " · " + formatBytes(selectionCount_.summary->bytes);
        else if (!selectionCount_.failure.empty())
            text += " · kunne ikke tælles";
        selectionLabel_->setText(qs(text));
        selectionLabel_->show();
    }
    // The filter note shows only for a flattened listing without search text.
    filterNote_->setVisible(flattened_ && search_.empty());
}

QStringList BrowserView::statusTexts() const {
    QStringList out;
    for (QLabel* label : {countLabel_, truncatedLabel_, selectionLabel_, filterNote_})
        if (!label->isHidden()) out << label->text();
    return out;
}

void BrowserView::refreshRecoverMenu() {
    recoverSelected_->setText(qs("Gendan markerede (" + std::to_string(selection_.size()) + ")"));
    recoverSelected_->setEnabled(!selection_.empty());
    const auto count = static_cast<int64_t>(rows_->rows().size());
    recoverShown_->setText(qs("Gendan alle viste (" + Fmt::number(count) + ")"));
    recoverShown_->setEnabled(count > 0);
    recoverFolder_->setVisible(static_cast<bool>(folder_));
    // The root has no parent and is named by a fixed word; other names go through visibleText and
    // menuText so that an "&" shows as itself.
    if (folder_)
        recoverFolder_->setText(QStringLiteral("Gendan hele mappen \"") +
                                menuText(folder_->parent() ? visibleText(folder_->name) : std::string("roden")) +
                                QStringLiteral("\""));
}

void BrowserView::refreshInspector() {
    // Skipped while hidden; setShowInspector catches up when the inspector is shown.
    if (!showInspector_) return;
    preview_->setNodes(selectedNodes());
    preview_->setSummary(selectionCount_.summary, selectionCount_.failure);
}

}  // namespace sovanta::app
