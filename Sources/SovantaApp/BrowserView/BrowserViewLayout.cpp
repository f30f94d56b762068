// The browser's columns, toolbar, filter bar and status bar, made once when
// the view is made.
#include "SovantaApp/BrowserView/BrowserView.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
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
#include "SovantaApp/PreviewPane.h"

namespace sovanta::app {

QWidget* BrowserView::makeFolderTree() {
    // The tree reports a chosen folder through setFolder; it is made as a child of splitter_,
    // which the constructor creates first.
    folderTree_ = new FolderTree(session_, [this](FileNodePtr node) { setFolder(std::move(node)); }, splitter_);
    folderTree_->setMinimumWidth(190);
    folderTree_->setMaximumWidth(420);
    return folderTree_;
}

// The middle column: the folder's path and filters, its files, the counts below.
QWidget* BrowserView::makeFileColumn() {
    auto* column = new QWidget(splitter_);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    columnLayout->addWidget(makeFilterBar());
    columnLayout->addWidget(divider(column));
    columnLayout->addWidget(makeContent(column), 1);
    columnLayout->addWidget(divider(column));
    columnLayout->addWidget(makeStatusBar());
    // At least as wide as the filter bar's controls need side by side: a
    // narrower column (440 at the window's least size) laid them on each other.
    column->setMinimumWidth(std::max(440, columnLayout->minimumSize().width()));
    return column;
}

// The files as a table or a gallery, or the page that says why there are none.
QStackedWidget* BrowserView::makeContent(QWidget* column) {
    content_ = new QStackedWidget(column);
    // The table and the gallery share rows_ and selectionModel_, so a selection made in one shows
    // in the other and reaches selectionFromViews.
    table_ = new FileTable(rows_, content_);
    table_->setSelectionModel(selectionModel_);
    // The gallery's open callback goes through open, so a folder tile enters the folder and a file
    // tile becomes the only selection.
    gallery_ = new GalleryView(rows_, selectionModel_, session_->source,
                               [this](FileNodePtr node) { open(node); }, content_);
    // The gallery's primary action, like the table's, opens the one selected row.
    connect(gallery_, &GalleryView::primaryAction, this, [this] { tablePrimaryAction(); });
    content_->addWidget(table_);
    content_->addWidget(gallery_);
    // The empty page is the third widget of the stack; refreshContent switches among the three.
    content_->addWidget(makeEmptyPage());
    return content_;
}

QWidget* BrowserView::makeEmptyPage() {
    empty_ = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setSpacing(8);
    // The stretches before and after the labels centre them vertically on the page.
    emptyLayout->addStretch(1);
    emptySymbol_ = new QLabel(empty_);
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setTextFormat(Qt::PlainText);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setFont(Style::font(Style::TextStyle::title3, QFont::DemiBold));
    emptyText_ = new QLabel(empty_);
    emptyText_->setTextFormat(Qt::PlainText);
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setWordWrap(true);
    setTextColour(emptyText_, Style::secondaryText());
    emptyLayout->addWidget(emptySymbol_);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptyText_);
    emptyLayout->addStretch(1);
    return empty_;
}

QWidget* BrowserView::makeInspector() {
    inspector_ = new QWidget(splitter_);
    inspector_->setMinimumWidth(250);
    inspector_->setMaximumWidth(520);
    auto* inspectorLayout = new QVBoxLayout(inspector_);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);
    preview_ = new PreviewPane(session_, [this](std::vector<FileNodePtr> nodes) { recover(std::move(nodes)); },
                               inspector_);
    inspectorLayout->addWidget(preview_);
    return inspector_;
}

void BrowserView::makeToolbar(QWidget* bar) {
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    row->addStretch(1);

    // segment makes the list and gallery toggles. They are checkable but not grouped:
    // refreshFilterControls sets their checked state from mode_, so clicking a checked one leaves
    // it checked.
    auto segment = [&](const char* title, const char* symbolName) {
        auto* button = new QToolButton(bar);
        button->setText(QString::fromUtf8(title));
        button->setIcon(Style::buttonIcon(symbolName));
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setToolTip(QStringLiteral("Skift mellem liste og galleri"));
        button->setAccessibleName(button->text());
        return button;
    };
    auto* picker = new QWidget(bar);
    picker->setAccessibleName(QStringLiteral("Visning"));
    picker->setToolTip(QStringLiteral("Skift mellem liste og galleri"));
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    listButton_ = segment("Liste", "list.bullet");
    galleryButton_ = segment("Galleri", "square.grid.2x2");
    pickerRow->addWidget(listButton_);
    pickerRow->addWidget(galleryButton_);
    connect(listButton_, &QToolButton::clicked, this, [this] { setMode(BrowserMode::list); });
    connect(galleryButton_, &QToolButton::clicked, this, [this] { setMode(BrowserMode::gallery); });
    row->addWidget(picker);

    recoverButton_ = new QToolButton(bar);
    recoverButton_->setText(QStringLiteral("Gendan"));
    recoverButton_->setIcon(Style::buttonIcon("arrow.down.doc.fill"));
    recoverButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Clicking the button's body recovers at once, and its arrow opens the menu;
    // refreshRecoverMenu fills in the entries' texts.
    recoverButton_->setPopupMode(QToolButton::MenuButtonPopup);
    recoverButton_->setAutoRaise(true);
    recoverButton_->setToolTip(QStringLiteral("Gendan de markerede filer (eller alle viste, hvis intet er markeret)"));
    auto* menu = new QMenu(recoverButton_);
    recoverSelected_ = menu->addAction(QString());
    recoverShown_ = menu->addAction(QString());
    recoverFolder_ = menu->addAction(QString());
    recoverButton_->setMenu(menu);
    connect(recoverButton_, &QToolButton::clicked, this, [this] {
        // With nothing selected, the button recovers every listed row.
        recover(selection_.empty() ? rows_->rows() : selectedNodes());
    });
    connect(recoverSelected_, &QAction::triggered, this, [this] { recover(selectedNodes()); });
    connect(recoverShown_, &QAction::triggered, this, [this] { recover(rows_->rows()); });
    connect(recoverFolder_, &QAction::triggered, this, [this] {
        // The whole folder is passed as one node.
        if (folder_) recover({folder_});
    });
    row->addWidget(recoverButton_);

    inspectorButton_ = new QToolButton(bar);
    inspectorButton_->setText(QStringLiteral("Forhåndsvisning"));
    inspectorButton_->setIcon(Style::buttonIcon("sidebar.right"));
    inspectorButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    inspectorButton_->setToolTip(QStringLiteral("Forhåndsvisning"));
    inspectorButton_->setCheckable(true);
    inspectorButton_->setAutoRaise(true);
    // setShowInspector also sets the button's checked state from the new value.
    connect(inspectorButton_, &QToolButton::clicked, this, [this] { setShowInspector(!showInspector_); });
    row->addWidget(inspectorButton_);

    searchField_ = new QLineEdit(bar);
    searchField_->setPlaceholderText(QStringLiteral("Søg efter filnavn"));
    searchField_->setClearButtonEnabled(true);
    searchField_->addAction(Style::buttonIcon("magnifyingglass"), QLineEdit::LeadingPosition);
    searchField_->setFixedWidth(240);
    // Every keystroke calls setSearch, which reloads only when the key changed.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearch(text.toStdString()); });
    row->addWidget(searchField_);
}

QWidget* BrowserView::makeFilterBar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    // The breadcrumb takes the stretch, so it gives up room before the pickers do.
    breadcrumb_ = new Breadcrumb([this](FileNodePtr node) { setFolder(std::move(node)); }, bar);
    breadcrumb_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A deep path shortens its titles and is cut at the bar's room; the
    // controls beside it keep theirs.
    breadcrumb_->setMinimumWidth(60);
    row->addWidget(breadcrumb_, 1);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    statusPicker_ = new QComboBox(bar);
    statusPicker_->setAccessibleName(QStringLiteral("Status"));
    // The item data holds the filter's int value, so the handler and refreshFilterControls map
    // items to filters without relying on their order.
    for (StatusFilter filter : allStatusFilters()) statusPicker_->addItem(qs(text(filter)), static_cast<int>(filter));
    statusPicker_->setFixedWidth(150);
    // activated fires only on the user's picks, so the programmatic index changes in
    // refreshFilterControls do not come back here.
    connect(statusPicker_, &QComboBox::activated, this, [this](int index) {
        setStatusFilter(static_cast<StatusFilter>(statusPicker_->itemData(index).toInt()));
    });
    row->addWidget(statusPicker_);

    typePicker_ = new QComboBox(bar);
    typePicker_->setAccessibleName(QStringLiteral("Type"));
    // -1 marks the all-types entry; the separator at index 1 comes before the categories.
    typePicker_->addItem(QStringLiteral("Alle typer"), -1);
    typePicker_->insertSeparator(1);
    for (FileCategory category : allFileCategories())
        typePicker_->addItem(Style::buttonIcon(symbol(category)), qs(label(category)), static_cast<int>(category));
    typePicker_->setFixedWidth(125);
    connect(typePicker_, &QComboBox::activated, this, [this](int index) {
        const int value = typePicker_->itemData(index).toInt();
        // A negative value means no category filter.
        setCategory(value < 0 ? std::nullopt : std::optional<FileCategory>(static_cast<FileCategory>(value)));
    });
    row->addWidget(typePicker_);

    goodOnlyBox_ = new QCheckBox(QStringLiteral("God chance"), bar);
    goodOnlyBox_->setToolTip(QStringLiteral("Vis kun filer med god chance for fuld gendannelse"));
    // toggled also fires on programmatic changes, but refreshFilterControls blocks the box's
    // signals while it sets it.
    connect(goodOnlyBox_, &QCheckBox::toggled, this, [this](bool on) { setGoodOnly(on); });
    row->addWidget(goodOnlyBox_);
    return bar;
}

QWidget* BrowserView::makeStatusBar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(14);
    const QFont caption = Style::font(Style::TextStyle::caption);
    // Each status label uses the caption font, plain text and the colour given.
    auto label = [&](const QColor& colour) {
        auto* l = new QLabel(bar);
        l->setFont(caption);
        l->setTextFormat(Qt::PlainText);
        setTextColour(l, colour);
        return l;
    };
    countLabel_ = label(Style::primaryText());
    // The truncation note is orange.
    truncatedLabel_ = label(Style::Colors::orange);
    selectionLabel_ = label(Style::primaryText());
    filterNote_ = label(Style::secondaryText());
    // The note's text never changes; refreshStatus only shows or hides it.
    filterNote_->setText(QStringLiteral("Filtreret visning af alle filer under mappen"));
    row->addWidget(countLabel_);
    row->addWidget(truncatedLabel_);
    row->addWidget(selectionLabel_);
    // The stretch keeps the filter note at the right end of the bar.
    row->addStretch(1);
    row->addWidget(filterNote_);
    return bar;
}

}  // namespace sovanta::app
