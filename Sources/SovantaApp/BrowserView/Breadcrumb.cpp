#include "SovantaApp/BrowserView/Breadcrumb.h"

#include <algorithm>
#include <cmath>

#include <QLabel>
#include <QPainter>
#include <QTextBoundaryFinder>

#include "SovantaApp/BrowserView/Listing.h"
#include "SovantaApp/Components.h"
#include "SovantaCore/VisibleText.h"

namespace sovanta::app {

namespace {

// The text with as many of its characters as fit in width, around "…".
QString elidedTitle(const QFont& font, const QString& text, int width) {
    const QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(text) <= width) return text;
    // The places between the title's characters as the reader sees them.
    std::vector<qsizetype> cuts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size(); at = finder.toNextBoundary())
        cuts.push_back(at);
    const QString dots = QStringLiteral("…");
    // Keeps `kept` characters, the extra one at the head, around "…".
    auto shortened = [&](size_t kept) {
        const size_t head = (kept + 1) / 2, tail = kept / 2;
        QString left = head == 0 ? QString() : text.left(cuts[head - 1]);
        QString right = tail == 0 ? QString() : text.mid(cuts[cuts.size() - tail]);
        return left + dots + right;
    };
    // The most characters that fit: Qt's own eliding takes them from both
    // ends in pairs and left a gap of up to two letters unused.
    size_t low = 0, high = cuts.size();
    while (low < high) {
        size_t mid = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(shortened(mid)) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return shortened(low);
}

}  // namespace

CrumbButton::CrumbButton(QString text, QColor colour, QWidget* parent) : QAbstractButton(parent), colour_(colour) {
    setText(std::move(text));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setToolTip(plainToolTip(this->text()));
}

QSize CrumbButton::sizeHint() const {
    // The title's advance rounded up: eliding measures it unrounded, and a
    // title given its advance rounded down was cut short.
    QFontMetrics metrics(font());
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    return {advance + 4, metrics.height() + 4};
}

QSize CrumbButton::minimumSizeHint() const {
    QSize hint = sizeHint();
    return {std::min(hint.width(), QFontMetrics(font()).horizontalAdvance(QStringLiteral("MM…MM"))), hint.height()};
}

QString CrumbButton::shownText() const { return elidedTitle(font(), text(), rect().adjusted(2, 0, -2, 0).width()); }

void CrumbButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor colour = colour_;
    if (isDown()) colour = Style::faded(colour, 0.6);
    painter.setPen(colour);
    QRect area = rect().adjusted(2, 0, -2, 0);
    QString shown = shownText();
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
    if (underMouse() && isEnabled()) {
        int y = area.center().y() + fontMetrics().ascent() / 2 + 2;
        painter.drawLine(area.left(), y, area.left() + fontMetrics().horizontalAdvance(shown), y);
    }
}

namespace {
constexpr int spacing = 4;

// The size an item of the row takes. A chevron has a fixed size and no size
// hint: its hint's width of -1 drew the title after it over it.
QSize itemSize(const QWidget* item) { return item->sizeHint().expandedTo(item->minimumSize()); }
}  // namespace

Breadcrumb::Breadcrumb(std::function<void(FileNodePtr)> go, QWidget* parent) : QWidget(parent), go_(std::move(go)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int Breadcrumb::rowWidth(const std::vector<int>& buttonWidths) const {
    int total = 0;
    size_t button = 0;
    for (QWidget* item : items_) {
        if (total > 0) total += spacing;
        total += qobject_cast<CrumbButton*>(item) ? buttonWidths[button++] : itemSize(item).width();
    }
    return total;
}

QSize Breadcrumb::sizeHint() const {
    std::vector<int> widths;
    int height = 0;
    for (auto* button : buttons_) {
        widths.push_back(button->sizeHint().width());
        height = std::max(height, button->sizeHint().height());
    }
    return {rowWidth(widths), height};
}

QSize Breadcrumb::minimumSizeHint() const {
    std::vector<int> widths;
    int height = 0;
    for (auto* button : buttons_) {
        widths.push_back(button->minimumSizeHint().width());
        height = std::max(height, button->sizeHint().height());
    }
    return {rowWidth(widths), height};
}

void Breadcrumb::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeItems();
}

void Breadcrumb::placeItems() {
    if (buttons_.empty()) return;
    const size_t count = buttons_.size();
    std::vector<int> full(count), least(count);
    std::vector<size_t> place;  // each button's place among the items
    for (size_t at = 0; at < items_.size(); ++at)
        if (qobject_cast<CrumbButton*>(items_[at])) place.push_back(at);
    for (size_t i = 0; i < count; ++i) {
        full[i] = buttons_[i]->sizeHint().width();
        least[i] = buttons_[i]->minimumSizeHint().width();
    }
    // The room left for the buttons' titles at their least.
    int spare = width() - rowWidth(least);
    std::vector<int> given = least;
    std::vector<bool> shown(items_.size(), true);
    if (spare < 0) {
        // Less room than that (the window at its least size): the titles
        // before the current folder are cut further, from the first, down to
        // "…"; then left out from the front, so that the row ends with the
        // current folder and nothing is cut at its edge without a "…".
        const int floor = QFontMetrics(buttons_.front()->font()).horizontalAdvance(QStringLiteral("…")) + 4;
        for (size_t i = 0; i + 1 < count && spare < 0; ++i) {
            const int less = std::min(-spare, std::max(0, given[i] - floor));
            given[i] -= less;
            spare += less;
        }
        size_t button = 0;
        for (size_t at = 0; at < place.back() && spare < 0; ++at) {
            const bool isButton = button < count && place[button] == at;
            spare += (isButton ? given[button++] : itemSize(items_[at]).width()) + spacing;
            shown[at] = false;
        }
        // The row begins with a button, not with a chevron or "…".
        for (size_t at = 0; at < place.back(); ++at) {
            if (!shown[at]) continue;
            if (qobject_cast<CrumbButton*>(items_[at])) break;
            shown[at] = false;
            spare += itemSize(items_[at]).width() + spacing;
        }
        if (spare < 0) {
            given[count - 1] = std::max(0, given[count - 1] + spare);
            spare = 0;
        }
    }
    // The current folder first, then the others from the last to the first.
    for (size_t k = 0; k < count && spare > 0; ++k) {
        size_t i = count - 1 - k;
        if (!shown[place[i]]) continue;
        int more = std::min(spare, full[i] - given[i]);
        given[i] += more;
        spare -= more;
    }
    // A shortened title takes the room it is drawn in, no more: the rest of
    // its share stays at the end of the row, not as a gap inside the row.
    for (size_t i = 0; i < count; ++i) {
        if (given[i] >= full[i]) continue;
        const QFont font = buttons_[i]->font();
        const QString cut = elidedTitle(font, buttons_[i]->text(), given[i] - 4);
        const int drawn = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(cut)));
        given[i] = std::min(given[i], drawn + 4);
    }
    int x = 0;
    size_t button = 0;
    for (size_t at = 0; at < items_.size(); ++at) {
        QWidget* item = items_[at];
        const bool isButton = qobject_cast<CrumbButton*>(item) != nullptr;
        QSize hint = itemSize(item);
        int w = isButton ? given[button++] : hint.width();
        item->setVisible(shown[at]);
        if (!shown[at]) continue;
        int h = std::min(hint.height(), height());
        item->setGeometry(x, (height() - h) / 2, w, h);
        x += w + spacing;
    }
}

void Breadcrumb::setNode(FileNodePtr node) {
    node_ = std::move(node);
    rebuild();
}

QStringList Breadcrumb::titles() const {
    QStringList out;
    for (QWidget* item : items_) {
        if (auto* button = qobject_cast<CrumbButton*>(item))
            out << button->fullText();
        else if (auto* label = qobject_cast<QLabel*>(item))
            out << label->text();
    }
    return out;
}

void Breadcrumb::rebuild() {
    // A button may be the one whose click brought us here: it goes later.
    for (QWidget* item : items_) {
        item->hide();
        item->deleteLater();
    }
    items_.clear();
    buttons_.clear();
    if (!node_) {
        updateGeometry();
        return;
    }

    const std::vector<FileNodePtr> path = breadcrumbPath(node_);
    std::vector<FileNodePtr> shown = path;
    const bool shortened = path.size() >= 4;
    if (shortened) shown = {path.front(), path[path.size() - 2], path.back()};

    const QFont chevronFont = Style::font(Style::TextStyle::caption);
    const int chevronSize = std::max(8, QFontMetrics(chevronFont).height() * 2 / 3);
    auto chevron = [&] {
        auto* view = new SymbolView("chevron.right", Style::tertiaryText(), chevronSize, 0, this);
        view->setFixedSize(chevronSize, chevronSize);
        items_.push_back(view);
    };
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) chevron();
        if (i == 1 && shortened) {
            auto* dots = new QLabel(QStringLiteral("…"), this);
            setTextColour(dots, Style::secondaryText());
            items_.push_back(dots);
            chevron();
        }
        const FileNodePtr& node = shown[i];
        QString title = node->parent() ? QString::fromStdString(visibleText(node->name)) : QStringLiteral("Rod");
        const bool last = i + 1 == shown.size();
        auto* button = new CrumbButton(title, last ? Style::primaryText() : Style::secondaryText(), this);
        connect(button, &QAbstractButton::clicked, this, [this, weak = std::weak_ptr<FileNode>(node)] {
            if (auto target = weak.lock(); target && go_) go_(target);
        });
        items_.push_back(button);
        buttons_.push_back(button);
    }
    for (QWidget* item : items_) item->show();
    updateGeometry();
    placeItems();
}

}  // namespace sovanta::app
