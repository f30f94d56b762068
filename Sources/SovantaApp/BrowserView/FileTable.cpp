/*
 * Sizes the columns of a file table to its viewport and draws two of its cell kinds. Every resize
 * runs fitColumns, which feeds the viewport width, the measured text floors and the title minimums
 * into otherColumnWidths, sets the columns after the name, and then lets fitName hand the name
 * whatever width remains. The fitting_ flag marks these resizes as the table's own, so the
 * sectionResized handler acts only on the user's drags. A click on a column title is turned by
 * clicked into a new sort order and sent out, while the indicator keeps showing shown_ until
 * showSortOrder is called with another order. The delegate leaves background, selection and focus
 * to the style and paints only the contents of the name and chance cells.
 */
#include "SovantaApp/BrowserView/FileTable.h"

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionHeader>

#include "SovantaApp/Components.h"
#include "SovantaApp/Formatting.h"

namespace sovanta::app {

namespace {

// Pixel widths for one column: the narrowest it may become and the width it takes when there is
// room.
struct ColumnWidth {
    int minimum, ideal;
};
// Indexed by column number; entry 0 is the name column, whose ideal is used only for the first
// layout before fitColumns replaces it.
constexpr ColumnWidth widths[sortColumnCount] = {{180, 320}, {64, 86}, {100, 140}, {70, 100}, {60, 80}, {80, 180}};

}  // namespace

std::vector<int> FileTable::otherColumnWidths(int width, std::vector<int> floors, std::vector<int> minimums) {
    // Below its ideal width a column first gives way down to what its text
    // needs (its floor), then, when even that does not fit, down to its
    // minimum; a column whose text needs more than its ideal width is ideally
    // that wide.
    struct Range {
        int minimum, floor, ideal;
    };
    std::vector<Range> own;
    // Missing entries become 0, which adds no limit, so empty vectors fall back to the table's own
    // minimums; extra entries are dropped.
    floors.resize(sortColumnCount - 1, 0);
    minimums.resize(sortColumnCount - 1, 0);
    int ideal = 0, floor = 0, minimum = 0;
    for (int column = 1; column < sortColumnCount; ++column) {
        const int least = std::max(minimums[static_cast<size_t>(column - 1)], widths[column].minimum);
        const int needed = std::max(floors[static_cast<size_t>(column - 1)], least);
        own.push_back({least, needed, std::max(needed, widths[column].ideal)});
        ideal += own.back().ideal;
        floor += own.back().floor;
        minimum += own.back().minimum;
    }
    // The width left for the other columns once the name has its minimum.
    const int room = width - widths[0].minimum;
    // Each column gives up the same share of what it can give between two widths.
    auto between = [](int wide, int narrow, double share) {
        // The amount given up is rounded up, so the columns err on the narrow side and their sum
        // does not exceed the room. Example: with no floors or minimums passed, the ideals sum to
        // 586 and the floors to 374; a width of 660 leaves a room of 480, so the share is 106/212
        // = 0.5, and the second column goes to 140 - 20 = 120.
        return wide - static_cast<int>(share * (wide - narrow) + 0.999);
    };
    std::vector<int> result;
    for (const Range& column : own) {
        // The tests run in this order, so each division happens only when its two totals differ.
        // Below the sum of the minimums every column keeps its minimum, their total exceeds the
        // room, and the table scrolls.
        if (room >= ideal)
            result.push_back(column.ideal);
        else if (room >= floor)
            result.push_back(between(column.ideal, column.floor, static_cast<double>(ideal - room) / (ideal - floor)));
        else if (room > minimum)
            result.push_back(
                between(column.floor, column.minimum, static_cast<double>(floor - room) / (floor - minimum)));
        else
            result.push_back(column.minimum);
    }
    // Holds one width for each column after the name, in column order.
    return result;
}

std::vector<int> FileTable::columnFloors() const {
    const QFontMetrics metrics(font());
    // The delegate keeps a margin on either side of a cell's text.
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
    auto widest = [&](const std::vector<std::string>& texts) {
        int most = 0;
        for (const auto& text : texts) most = std::max(most, metrics.horizontalAdvance(QString::fromStdString(text)));
        return most;
    };
    std::vector<std::string> sizes, dates, statuses, chances;
    // Four sample sizes, one for each thousandfold step, so the floor covers the widest text
    // formatBytes gives at any of them.
    for (uint64_t bytes : {999ull, 999'000ull, 999'900'000ull, 999'990'000'000ull}) sizes.push_back(formatBytes(bytes));
    // Late in the day late in each month, so that every month's name is tried.
    for (int month = 1; month <= 12; ++month) {
        const QDateTime when(QDate(2024, month, 28), QTime(23, 59));
        // The local date and time become epoch milliseconds, which is the form Date takes.
        dates.push_back(Fmt::date(Date(std::chrono::milliseconds(when.toMSecsSinceEpoch()))));
    }
    for (EntryStatus status : {EntryStatus::existing, EntryStatus::deleted, EntryStatus::orphaned, EntryStatus::carved})
        statuses.push_back(label(status));
    for (Recoverability value :
         {Recoverability::unknown, Recoverability::poor, Recoverability::partial, Recoverability::good})
        chances.push_back(label(value));
    // The chance cell is drawn here: 4 points in from each edge, the circle and its gap before the label.
    return {widest(sizes) + margin, widest(dates) + margin, widest(statuses) + margin, widest(chances) + 8 + 7 + 5,
            widths[static_cast<int>(SortColumn::location)].minimum};
}

int FileTable::titleWidth(int column) const {
    QStyleOptionHeader option;
    option.initFrom(header());
    // The option is set up the way the header would draw this section, and the arrow is always
    // included so that every title has room for it.
    option.state |= QStyle::State_Horizontal;
    option.orientation = Qt::Horizontal;
    option.section = column;
    option.text = model()->headerData(column, Qt::Horizontal).toString();
    option.sortIndicator = QStyleOptionHeader::SortDown;
    return header()->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header()).width();
}

// Column 0 uses this too, which keeps the name from going below its title's width.
int FileTable::minimumWidth(int column) const { return std::max(widths[column].minimum, titleWidth(column)); }

std::vector<int> FileTable::columnMinimums() const {
    std::vector<int> minimums;
    for (int column = 1; column < sortColumnCount; ++column) minimums.push_back(minimumWidth(column));
    return minimums;
}

void FileTable::fitColumns() {
    // While this is set, the sectionResized handler ignores these resizes; without it, every
    // section set here would trigger fitName.
    fitting_ = true;
    // Floors and minimums are measured again on each fit, so the current font and style are used.
    std::vector<int> others = otherColumnWidths(viewport()->width(), columnFloors(), columnMinimums());
    for (int column = 1; column < sortColumnCount; ++column)
        header()->resizeSection(column, others[static_cast<size_t>(column - 1)]);
    fitting_ = false;
    fitName();
}

void FileTable::fitName() {
    // The name takes what the other columns leave, never less than its
    // minimum: a table narrower than that scrolls sideways.
    int others = 0;
    // This sums the current sizes, including any width the user dragged a column to.
    for (int column = 1; column < sortColumnCount; ++column) others += header()->sectionSize(column);
    fitting_ = true;
    // Example: in a 900-pixel viewport with 560 taken by the others, the name gets 340; if the
    // others took 800, the name keeps its minimum.
    header()->resizeSection(static_cast<int>(SortColumn::name),
                            std::max(minimumWidth(0), viewport()->width() - others));
    fitting_ = false;
}

void FileTable::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    // Each resize fits all columns again, so the width the user gave any column after the name is
    // replaced.
    fitColumns();
}

FileTable::FileTable(FileRowsModel* rows, QWidget* parent) : QTreeView(parent), rows_(rows) {
    setModel(rows_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(16, 16));
    setContextMenuPolicy(Qt::CustomContextMenu);
    setItemDelegate(new FileTableDelegate(rows_, this));

    QHeaderView* head = header();
    head->setSectionsClickable(true);
    head->setSortIndicatorShown(true);
    head->setSectionsMovable(false);
    head->setStretchLastSection(false);
    // The header's own lower limit; the handler below enforces the larger minimumWidth of each
    // column.
    head->setMinimumSectionSize(40);
    for (int column = 0; column < sortColumnCount; ++column) {
        head->setSectionResizeMode(column, QHeaderView::Interactive);
        // Ideal widths come first, and fitColumns below immediately fits them to the viewport.
        head->resizeSection(column, widths[column].ideal);
    }
    fitColumns();
    connect(head, &QHeaderView::sectionResized, this, [this, head](int column, int, int size) {
        // The clamp below resizes the section again and re-enters this handler, which then passes
        // because the size is now at least the minimum.
        if (fitting_ || column < 0 || column >= sortColumnCount) return;
        if (size < minimumWidth(column)) head->resizeSection(column, minimumWidth(column));
        // A column the user widened or narrowed takes its room from the name.
        if (column != static_cast<int>(SortColumn::name)) fitName();
    });
    connect(head, &QHeaderView::sectionClicked, this, [this](int column) {
        if (column < 0 || column >= sortColumnCount) return;
        emit sortOrderRequested(clicked(shown_, static_cast<SortColumn>(column)));
        // The header has already flipped its own indicator on the click; this puts back the order
        // shown until showSortOrder is called with the new one.
        showSortOrder(shown_);
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this] { emit primaryAction(); });
    showSortOrder({SortKey{}});
}

SortOrder FileTable::clicked(SortOrder order, SortColumn column) {
    // Example: from [size ascending, name descending], a click on name gives [name ascending, size
    // ascending], and a click on size gives [size descending, name descending]. A newly chosen
    // column always starts ascending, and an empty order becomes that column alone.
    if (!order.empty() && order.front().column == column) {
        order.front().ascending = !order.front().ascending;
        return order;
    }
    std::erase_if(order, [&](const SortKey& key) { return key.column == column; });
    order.insert(order.begin(), SortKey{column, true});
    return order;
}

void FileTable::showSortOrder(const SortOrder& order) {
    shown_ = order;
    // This stops the header from signalling the indicator it is given here; section -1 shows no
    // indicator.
    QSignalBlocker blocker(header());
    if (order.empty())
        header()->setSortIndicator(-1, Qt::AscendingOrder);
    else
        header()->setSortIndicator(static_cast<int>(order.front().column),
                                   order.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void FileTable::keyPressEvent(QKeyEvent* event) {
    // Return or Enter with no modifier acts like a double click; any other key, or these keys with
    // modifiers, keep the tree view's own handling.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        emit primaryAction();
        return;
    }
    QTreeView::keyPressEvent(event);
}

FileTableDelegate::FileTableDelegate(FileRowsModel* rows, QObject* parent) : QStyledItemDelegate(parent), rows_(rows) {}

void FileTableDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Locations are shortened at their start, so the end of a path stays visible.
    if (static_cast<SortColumn>(index.column()) == SortColumn::location) option->textElideMode = Qt::ElideLeft;
}

void FileTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto column = static_cast<SortColumn>(index.column());
    const FileNodePtr& node = rows_->node(index.row());
    // Rows without a node, and every column other than name and chance, are painted entirely by
    // the base delegate.
    if (!node || (column != SortColumn::name && column != SortColumn::chance)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The background, selection and focus as for any cell, then our content.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // Text and icon are removed from the option, so the style draws only the background, selection
    // and focus of the cell.
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The 4-pixel inset on each side is the one columnFloors allows for the chance cell.
    const QRect area = option.rect.adjusted(4, 0, -4, 0);
    const bool selected = option.state & QStyle::State_Selected;
    // On the selection's highlight every name and icon takes the highlighted
    // text's colour: a status colour or the folder's accent would be lost on it.
    const QColor highlighted = option.palette.color(QPalette::HighlightedText);
    const QColor textColour = selected ? highlighted : index.data(Qt::ForegroundRole).value<QColor>();
    const QFontMetrics metrics(option.font);
    painter->setFont(option.font);
    int x = area.left();
    if (column == SortColumn::name) {
        const QPixmap icon = Style::symbolPixmap(symbol(*node), 16, selected ? highlighted : FileRowsModel::iconColour(*node));
        // The 16-pixel icon is centred vertically by going 8 pixels above the middle.
        painter->drawPixmap(QPoint(x, area.center().y() - 8), icon);
        x += 16 + 6;
        // When a note is present, 20 pixels are kept free for its mark, so the shortened name
        // never runs under it.
        const int mark = node->note ? 14 + 6 : 0;
        const int room = std::max(0, area.right() - x - mark);
        const QString shown = metrics.elidedText(text, Qt::ElideRight, room);
        painter->setPen(textColour);
        painter->drawText(QRect(x, area.top(), room, area.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        if (node->note) {
            // The mark sits just after the drawn text, which may be shortened, and not at the
            // cell's right edge.
            x += metrics.horizontalAdvance(shown) + 6;
            painter->drawPixmap(QPoint(x, area.center().y() - 7), Style::symbolPixmap("info.circle", 14, Style::secondaryText()));
        }
    } else if (!node->isDirectory) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(Style::chanceColour(node->recoverability));
        painter->drawEllipse(QRectF(x, area.center().y() - 3.5, 7, 7));
        x += 7 + 5;
        painter->setPen(selected ? highlighted : Style::primaryText());
        // The rectangle's width is clamped at 0 so a very narrow cell does not get a negative
        // width.
        painter->drawText(QRect(x, area.top(), std::max(0, area.right() - x), area.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, Qt::ElideRight, area.right() - x));
    }
    painter->restore();
}

}  // namespace sovanta::app
