/*
 * Presents the folders of each volume as an outline in which every volume has a header row with a
 * single volume row beneath it, and that row's subtree holds the directory children of the
 * volume's root. Items are built lazily: load creates an item's folder children when index or
 * rowCount first asks for them. setVolumes updates the outline in place when the surviving volumes
 * keep their relative order, and resets it otherwise. syncFolders inserts rows for folders that
 * have appeared below nodes already loaded. The FolderTree view keeps its headers expanded,
 * reports the chosen folder through a callback, and uses updating_ to stay silent while it changes
 * the selection itself.
 */
#include "SovantaApp/BrowserView/FolderTree.h"

#include <algorithm>

#include <QHeaderView>
#include <QIcon>
#include <QPalette>
#include <QStyledItemDelegate>

#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::app {

// Items are the internal pointers of the model's indexes: sections_ owns the headers, and each
// item owns its children through unique_ptr, so their addresses survive inserts.
struct FolderTreeModel::Item {
    enum class Kind { header, volume, folder };
    Kind kind;
    const Volume* volume;  // held by volumes_
    FileNodePtr node;
    Item* parent = nullptr;
    // This must always equal the item's position among its siblings, because parent() builds
    // indexes from it.
    int row = 0;
    // Set once the children have been built from the node; an item that is not loaded has no rows
    // to keep up to date.
    bool loaded = false;
    std::vector<std::unique_ptr<Item>> children;
};

FolderTreeModel::FolderTreeModel(QObject* parent) : QAbstractItemModel(parent) {}
FolderTreeModel::~FolderTreeModel() = default;

std::unique_ptr<FolderTreeModel::Item> FolderTreeModel::section(const VolumePtr& volume, int row) {
    // A header has no node and is born loaded with its one volume child; the volume row builds its
    // folders lazily.
    auto header = std::make_unique<Item>(Item{Item::Kind::header, volume.get(), nullptr, nullptr, row, true, {}});
    header->children.push_back(
        std::make_unique<Item>(Item{Item::Kind::volume, volume.get(), volume->root, header.get(), 0, false, {}}));
    return header;
}

void FolderTreeModel::setVolumes(const std::vector<VolumePtr>& volumes) {
    // Volumes without a root node get no section.
    std::vector<VolumePtr> wanted;
    for (const auto& volume : volumes)
        if (volume && volume->root) wanted.push_back(volume);
    // The volumes that stay must keep their order; else the outline is built anew.
    std::vector<VolumePtr> staying;
    for (const auto& volume : volumes_)
        if (std::find(wanted.begin(), wanted.end(), volume) != wanted.end()) staying.push_back(volume);
    std::vector<VolumePtr> wantedStaying;
    for (const auto& volume : wanted)
        if (std::find(volumes_.begin(), volumes_.end(), volume) != volumes_.end()) wantedStaying.push_back(volume);
    // Example: from [A, B, C], the wanted list [A, D, C] keeps A before C, so B is removed and D
    // is inserted; [C, A] reverses them, and the model is reset.
    if (staying != wantedStaying) {
        beginResetModel();
        sections_.clear();
        volumes_ = wanted;
        for (const auto& volume : volumes_) sections_.push_back(section(volume, static_cast<int>(sections_.size())));
        endResetModel();
        return;
    }
    auto renumber = [this] {
        // Section rows must follow their positions after each insert or removal, since parent()
        // reads them.
        for (size_t i = 0; i < sections_.size(); ++i) sections_[i]->row = static_cast<int>(i);
    };
    // Sections of volumes that left go, from the last.
    for (size_t i = volumes_.size(); i-- > 0;) {
        if (std::find(wanted.begin(), wanted.end(), volumes_[i]) != wanted.end()) continue;
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
        volumes_.erase(volumes_.begin() + static_cast<std::ptrdiff_t>(i));
        renumber();
        endRemoveRows();
    }
    // New volumes come in at their places; the sections that stay keep what is
    // loaded below them and gain rows for the folders added to it.
    for (size_t i = 0; i < wanted.size(); ++i) {
        // After the removals, a volume already in place only has its loaded folders synced; any
        // other entry is inserted at this position.
        if (i < volumes_.size() && volumes_[i] == wanted[i]) {
            // The volume item is passed together with its header's index; syncFolders derives the
            // volume row's own index from that.
            syncFolders(*sections_[i]->children.front(), index(static_cast<int>(i), 0, {}));
            continue;
        }
        beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
        volumes_.insert(volumes_.begin() + static_cast<std::ptrdiff_t>(i), wanted[i]);
        sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(i), section(wanted[i], static_cast<int>(i)));
        renumber();
        endInsertRows();
    }
}

void FolderTreeModel::syncFolders(Item& sectionOrFolder, const QModelIndex& parentIndex) {
    // A section's header stands above its volume row.
    Item& parentItem = sectionOrFolder;
    // For a volume item the rows belong under its index, which is row 0 below the header; for a
    // folder, the index passed in is already its own.
    const QModelIndex at = parentItem.kind == Item::Kind::volume ? index(0, 0, parentIndex) : parentIndex;
    if (!parentItem.loaded || !parentItem.node) return;
    // The folders below the node now; those loaded are among them, in the same
    // order, since a merge only adds. The new ones are announced in runs.
    std::vector<FileNodePtr> folders;
    for (const auto& child : parentItem.node->children())
        if (child->isDirectory) folders.push_back(child);
    auto& items = parentItem.children;
    size_t matched = 0;
    // The loaded items must appear in the same order as a subsequence of the current folders.
    // Example: items [a, c] against folders [a, b, x, c, d] match both.
    for (size_t j = 0; j < folders.size() && matched < items.size(); ++j)
        if (folders[j] == items[matched]->node) ++matched;
    if (matched != items.size()) return;  // not what a merge leaves: the rows stay as they are
    size_t i = 0;
    // Continuing the example: b and x are inserted as rows 1 to 2 before c, and d as row 4. i
    // advances by the size of each run so that it points at the same item again.
    for (size_t j = 0; j < folders.size();) {
        if (i < items.size() && items[i]->node == folders[j]) {
            ++i, ++j;
            continue;
        }
        size_t end = j;
        while (end < folders.size() && !(i < items.size() && items[i]->node == folders[end])) ++end;
        beginInsertRows(at, static_cast<int>(j), static_cast<int>(end - 1));
        std::vector<std::unique_ptr<Item>> run;
        for (size_t k = j; k < end; ++k)
            run.push_back(std::make_unique<Item>(
                Item{Item::Kind::folder, parentItem.volume, folders[k], &parentItem, 0, false, {}}));
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(j), std::make_move_iterator(run.begin()),
                     std::make_move_iterator(run.end()));
        // Every item after the insert point moves down, so its row is updated.
        for (size_t k = j; k < items.size(); ++k) items[k]->row = static_cast<int>(k);
        endInsertRows();
        i += end - j;
        j = end;
    }
    for (auto& child : items)
        if (child->loaded) syncFolders(*child, createIndex(child->row, 0, child.get()));
}

FolderTreeModel::Item* FolderTreeModel::item(const QModelIndex& index) const {
    // An invalid index stands for the invisible root and maps to no item.
    return index.isValid() ? static_cast<Item*>(index.internalPointer()) : nullptr;
}

// This builds the rows inside const queries, and the view receives them as the answer to its first
// count, so no insert is announced. Only directories become items.
void FolderTreeModel::load(Item& parentItem) const {
    if (parentItem.loaded) return;
    parentItem.loaded = true;
    if (!parentItem.node) return;
    for (const auto& child : parentItem.node->children()) {
        if (!child->isDirectory) continue;
        parentItem.children.push_back(std::make_unique<Item>(Item{Item::Kind::folder, parentItem.volume, child,
                                                                  &parentItem,
                                                                  static_cast<int>(parentItem.children.size()),
                                                                  false, {}}));
    }
}

FileNodePtr FolderTreeModel::node(const QModelIndex& index) const {
    Item* it = item(index);
    return it ? it->node : nullptr;
}

bool FolderTreeModel::isHeader(const QModelIndex& index) const {
    Item* it = item(index);
    return it && it->kind == Item::Kind::header;
}

// Walks up from the folder to its root, then down from the matching volume row, loading each level
// on the way.
QModelIndex FolderTreeModel::indexOf(const FileNodePtr& folder) {
    if (!folder) return {};
    std::vector<FileNodePtr> chain;
    for (FileNodePtr node = folder; node; node = node->parent()) {
        chain.push_back(node);
        // This caps the walk up at 100000 nodes.
        if (chain.size() > 100000) return {};  // a chain no real tree has
    }
    for (auto& section : sections_) {
        Item* current = section->children.front().get();
        if (current->node != chain.back()) continue;
        // Example: for a folder b inside a, the chain is [b, a, root]; root matches the volume
        // row, then a is found at i = 1 and b at i = 0. A node that is missing at any level gives
        // an invalid index.
        for (size_t i = chain.size() - 1; i-- > 0;) {
            load(*current);
            Item* next = nullptr;
            for (auto& child : current->children)
                if (child->node == chain[i]) {
                    next = child.get();
                    break;
                }
            if (!next) return {};
            current = next;
        }
        return createIndex(current->row, 0, current);
    }
    return {};
}

QString FolderTreeModel::sectionTitle(const Volume& volume) {
    if (volume.type == FileSystemType::carved) return QStringLiteral("Signaturfund");
    return QString::fromStdString(rawValue(volume.type) + " · " + formatBytes(volume.size));
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parentIndex) const {
    // The outline has only column 0; top-level rows are the section headers.
    if (row < 0 || column != 0) return {};
    if (!parentIndex.isValid()) {
        if (static_cast<size_t>(row) >= sections_.size()) return {};
        return createIndex(row, 0, sections_[static_cast<size_t>(row)].get());
    }
    Item* parentItem = item(parentIndex);
    load(*parentItem);
    if (static_cast<size_t>(row) >= parentItem->children.size()) return {};
    return createIndex(row, 0, parentItem->children[static_cast<size_t>(row)].get());
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
    Item* it = item(child);
    // Headers have no parent item, so their parent is the root.
    if (!it || !it->parent) return {};
    return createIndex(it->parent->row, 0, it->parent);
}

int FolderTreeModel::rowCount(const QModelIndex& parentIndex) const {
    if (!parentIndex.isValid()) return static_cast<int>(sections_.size());
    if (parentIndex.column() != 0) return 0;
    Item* it = item(parentIndex);
    // Counting children builds them.
    load(*it);
    return static_cast<int>(it->children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool FolderTreeModel::hasChildren(const QModelIndex& parentIndex) const {
    if (!parentIndex.isValid()) return !sections_.empty();
    Item* it = item(parentIndex);
    // Before loading, this only checks whether any child is a directory, so the view can show an
    // expander without building the items.
    if (it->loaded) return !it->children.empty();
    if (!it->node) return false;
    const auto& children = it->node->children();
    return std::any_of(children.begin(), children.end(), [](auto& c) { return c->isDirectory; });
}

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
    Item* it = item(index);
    if (!it) return {};
    const Volume& volume = *it->volume;
    switch (it->kind) {
        case Item::Kind::header:
            if (role == Qt::DisplayRole) return sectionTitle(volume);
            // Headers are drawn as secondary-coloured captions and carry no icon.
            if (role == Qt::FontRole) return Style::font(Style::TextStyle::caption, QFont::DemiBold);
            if (role == Qt::ForegroundRole) return Style::secondaryText();
            return {};
        case Item::Kind::volume:
            if (role == Qt::DisplayRole)
                return volume.label.empty() ? QStringLiteral("Uden navn") : QString::fromStdString(volume.label);
            if (role == Qt::DecorationRole) {
                // Tinted by the file system, but in the highlighted text's
                // colour on the selection, whose blue an NTFS volume's is.
                const char* symbol = volume.type == FileSystemType::carved ? "wand.and.rays" : "internaldrive.fill";
                QIcon icon(Style::symbolPixmap(symbol, 16, Style::fileSystemColour(volume.type)));
                icon.addPixmap(Style::symbolPixmap(symbol, 16, QPalette().color(QPalette::HighlightedText)),
                               QIcon::Selected);
                return icon;
            }
            if (role == Qt::ToolTipRole) return plainToolTip(QString::fromStdString(volume.title()));
            return {};
        case Item::Kind::folder: {
            const FileNode& node = *it->node;
            const QColor text = Style::statusColour(node.status);
            // Existing folders take the accent colour for their icon; folders with any other
            // status take their status colour.
            const QColor iconColour = node.status == EntryStatus::existing ? Style::accent() : text;
            if (role == Qt::DisplayRole) return QString::fromStdString(visibleText(node.name));
            if (role == Qt::ForegroundRole) return text;
            if (role == Qt::DecorationRole) {
                // On the selection's highlight the icon takes the highlighted text's colour.
                QIcon icon(Style::symbolPixmap(symbol(node), 16, iconColour));
                icon.addPixmap(Style::symbolPixmap(symbol(node), 16, QPalette().color(QPalette::HighlightedText)),
                               QIcon::Selected);
                return icon;
            }
            if (role == Qt::ToolTipRole) return plainToolTip(QString::fromStdString(visibleText(node.name)));
            return {};
        }
    }
    return {};
}

Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
    Item* it = item(index);
    if (!it) return Qt::NoItemFlags;
    // Headers can be clicked but never selected, so they never become the chosen folder.
    if (it->kind == Item::Kind::header) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

namespace {

// Section headers stand a little apart from the section above them.
class SectionDelegate : public QStyledItemDelegate {
public:
    SectionDelegate(FolderTreeModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Headers are 10 pixels taller than their contents.
        if (model_->isHeader(index)) size.setHeight(size.height() + 10);
        return size;
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!model_->isHeader(index)) return QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem opt = option;
        // The content moves down by those 10 pixels, so the extra space appears above the header,
        // and it is indented by 4.
        opt.rect.adjust(4, 10, 0, 0);
        // A header never looks selected, focused or hovered.
        opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
        QStyledItemDelegate::paint(painter, opt, index);
    }

private:
    FolderTreeModel* model_;
};

}  // namespace

FolderTree::FolderTree(SessionPtr session, std::function<void(FileNodePtr)> choose, QWidget* parent)
    : QTreeView(parent), session_(std::move(session)), choose_(std::move(choose)), model_(new FolderTreeModel(this)) {
    setModel(model_);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    // Rows vary in height because headers are taller.
    setUniformRowHeights(false);
    setItemDelegate(new SectionDelegate(model_, this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(16, 16));
    // The sections stay open: a header folds nothing.
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        // A header that is collapsed is opened again at once.
        if (model_->isHeader(index)) expand(index);
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // Changes made by rebuild or showFolder, rows without a node (the headers) and repeats of
        // the folder already shown do not reach choose_.
        if (updating_) return;
        FileNodePtr node = model_->node(current);
        if (!node || node == shown_) return;
        shown_ = node;
        if (choose_) choose_(node);
    });
    rebuild();
}

void FolderTree::rebuild() {
    // While the model changes, any current-row changes it causes are not reported.
    updating_ = true;
    model_->setVolumes(session_->volumes());
    for (int row = 0; row < model_->rowCount(); ++row) expand(model_->index(row, 0));
    updating_ = false;
    // The chosen row stays where the outline kept it; else it is found again.
    if (shown_ && model_->node(currentIndex()) == shown_) return;
    FileNodePtr folder = shown_;
    shown_ = nullptr;
    showFolder(folder);
}

void FolderTree::showFolder(const FileNodePtr& folder) {
    // shown_ is kept even when the folder is not found, so a later rebuild tries to show it again.
    shown_ = folder;
    updating_ = true;
    QModelIndex index = model_->indexOf(folder);
    if (index.isValid()) {
        // Every ancestor, up to and including the header, is expanded so that the row is visible.
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) expand(up);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
    } else {
        // When the folder is not in the outline, nothing is selected and there is no current row.
        selectionModel()->clearSelection();
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
    updating_ = false;
}

}  // namespace sovanta::app
