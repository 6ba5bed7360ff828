/*
 * Draws and runs a tab control in which every tab carries its page's own colours. TzelPageControl
 * keeps pages_ in page order and tabs_ with an entry for each page whose tab is showing, in the
 * same order. selected_ indexes tabs_, and activePage_ is the page on view. Relayout turns tabs_
 * into cell rectangles, which TzelTabStrip paints and hit-tests. Pages join through
 * TzelTabSheet::SetPageControl, which calls InsertPage and then InsertTab. SetActivePage and
 * ChangeActivePage show the new page, move the focus and hide the old page. Clicks, arrow keys and
 * Ctrl+Tab ask OnChanging first and emit OnChange after.
 */
#include "editors/zelPageControl.h"

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QFrame>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QToolTip>
#include <QVBoxLayout>

#include "platform/controls.h"
#include "platform/platform.h"

namespace {

constexpr int HeaderHeight = 41;
constexpr int Raise = 2;  // the selected tab stands this much above and beside its place
constexpr int TextOffset = 4;  // caption's corner from the tab's corner
constexpr int PageMargin = 2;  // frame around the page area

std::string Format(const char* fmt, int a, int b = 0)
{
    char buf[160];
    // Builds the EListError message; any text past the 160-byte buffer is cut off by snprintf.
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Every other pixel along the rectangle's edges, in the colour that stands
// out from the fill the way an inverted dot does.
void DrawFocusRect(QPainter& p, const QRect& r, const QColor& fill)
{
    // Each colour channel is mirrored, so a fill of (0, 128, 0) gives dots of (255, 127, 255).
    p.setPen(QColor(255 - fill.red(), 255 - fill.green(), 255 - fill.blue()));
    for (int x = r.left(); x <= r.right(); ++x) {
        // A dot goes only where x + y is even, so the dots on all four edges fall on one
        // checkerboard and meet at the corners. The side loop skips the top and bottom rows, which
        // are already drawn.
        if ((x + r.top()) % 2 == 0) p.drawPoint(x, r.top());
        if ((x + r.bottom()) % 2 == 0) p.drawPoint(x, r.bottom());
    }
    for (int y = r.top() + 1; y < r.bottom(); ++y) {
        if ((r.left() + y) % 2 == 0) p.drawPoint(r.left(), y);
        if ((r.right() + y) % 2 == 0) p.drawPoint(r.right(), y);
    }
}

bool CanTakeFocus(const QWidget* w, const QWidget* within)
{
    return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(within);
}

}  // namespace

// The strip of tabs: painted from the control's list, clicked and keyed
// through the control.
class TzelTabStrip : public QWidget {
public:
    explicit TzelTabStrip(TzelPageControl* control) : QWidget(control), c_(control)
    {
        setObjectName("TabStrip");
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int n = c_->TabCount();
        // The selected tab is painted last because its raised rectangle reaches over the edges of
        // the tabs next to it.
        for (int i = 0; i < n; ++i)
            if (i != c_->selected_) PaintTab(p, i);
        if (c_->selected_ >= 0 && c_->selected_ < n) PaintTab(p, c_->selected_);
    }

    void mousePressEvent(QMouseEvent* e) override
    {
        QWidget::mousePressEvent(e);
        if (e->button() != Qt::LeftButton) return;
        const QPoint at = e->position().toPoint();
        const int sel = c_->selected_;
        // The selected tab is tested first because its raised rectangle overlaps the neighbouring
        // cells by Raise pixels. A click there belongs to it and changes nothing.
        if (sel >= 0 && c_->TabRect(sel).contains(at)) return;
        for (int i = 0; i < c_->TabCount(); ++i)
            if (c_->TabRect(i).contains(at)) {
                platform::Guard([&] { c_->UserSelect(i); });
                return;
            }
    }

    void keyPressEvent(QKeyEvent* e) override
    {
        const int n = c_->TabCount();
        int target = -1;
        switch (e->key()) {
            case Qt::Key_Left:
            // Moves one tab without wrapping. Left on the first tab, or Right on the last, gives a
            // target out of range, which is dropped.
            case Qt::Key_Up: target = c_->selected_ - 1; break;
            case Qt::Key_Right:
            case Qt::Key_Down: target = c_->selected_ + 1; break;
            case Qt::Key_Home: target = 0; break;
            case Qt::Key_End: target = n - 1; break;
            default: QWidget::keyPressEvent(e); return;
        }
        if (target >= 0 && target < n) platform::Guard([&] { c_->UserSelect(target); });
    }

    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::ToolTip) return QWidget::event(e);
        // A caption cut by its tab shows whole while the pointer rests on it.
        auto* help = static_cast<QHelpEvent*>(e);
        for (int i = 0; i < c_->TabCount(); ++i) {
            const QRect r = c_->TabRect(i);
            if (!r.contains(help->pos())) continue;
            const QString text = c_->TabText(i);
            // The tooltip shows only when the caption is wider than the tab minus its 4 px inset.
            // Passing r hides it once the pointer leaves that tab.
            if (fontMetrics().horizontalAdvance(text) > r.width() - TextOffset) {
                QToolTip::showText(help->globalPos(), text, this, r);
                return true;
            }
            break;
        }
        // Anywhere else, any tooltip left from a cut caption is hidden; the event counts as
        // handled in both cases.
        QToolTip::hideText();
        e->ignore();
        return true;
    }

    void focusInEvent(QFocusEvent* e) override
    {
        // Repainted because the inner ring on the selected tab depends on hasFocus.
        QWidget::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent* e) override
    {
        QWidget::focusOutEvent(e);
        update();
    }

private:
    void PaintTab(QPainter& p, int i)
    {
        const TzelTabSheet* page = c_->TabPage(i);
        const QRect r = c_->TabRect(i);
        p.save();
        p.setClipRect(r);
        p.fillRect(r, page->TabColor());
        p.setPen(page->TabFontColor());
        p.setFont(font());
        p.drawText(r.adjusted(TextOffset, TextOffset, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   c_->TabText(i));
        // Every tab gets a dotted edge in the mirrored colour of its fill, which sets tabs of the
        // same colour apart from each other.
        DrawFocusRect(p, r, page->TabColor());
        // The current page's tab: outlined in its caption's colour, so that it
        // stands out from the others whatever their colours.
        if (i == c_->selected_) {
            p.setPen(page->TabFontColor());
            p.setBrush(Qt::NoBrush);
            p.drawRect(r.adjusted(0, 0, -1, -1));
        }
        // Where the keyboard is: a second ring inside the selected tab.
        if (i == c_->selected_ && hasFocus()) DrawFocusRect(p, r.adjusted(2, 2, -2, -2), page->TabColor());
        p.restore();
    }

    TzelPageControl* c_;
};

// ---------------------------------------------------------------------------
// TzelTabSheet

TzelTabSheet::TzelTabSheet(QWidget* owner)
    : QWidget(owner), owner_(owner), tabColor_(palette().color(QPalette::Button)), tabFontColor_(Qt::black)
{
    setVisible(false);  // until it becomes the active page
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName("PnHeader");
    header->setFrameStyle(QFrame::Panel | QFrame::Raised);
    header->setFixedHeight(HeaderHeight);
    PnHeader = header;
    layout->addWidget(PnHeader);
    // Each label reaches to the next one, so that its text shows whole.
    const int h = PnHeader->fontMetrics().height();
    LblMiddle = platform::PlaceLabel(PnHeader, "LblMiddle", "", {182, 14, 126, h});
    LblLeft = platform::PlaceLabel(PnHeader, "LblLeft", "", {80, 14, 100, h});
    LblRight = platform::PlaceLabel(PnHeader, "LblRight", "", {310, 14, 260, h});

    SgParams = new platform::TStringGrid(this);
    SgParams->setColumnCount(4);
    SgParams->setRowCount(4);
    SgParams->setObjectName("SgParams");
    SgParams->setHorizontalHeaderLabels({"Parameter", "Parameter Name", "Parameter Value", "Parameter Units"});
    SgParams->SetDefaultColWidth(150);
    // Column 0 at 80 px and the others at the default 150 px give 530 px for the four columns.
    SgParams->setColumnWidth(0, 80);
    SgParams->resize(SgParams->width(), 240);
    layout->addWidget(SgParams, 1);
}

TzelTabSheet::~TzelTabSheet()
{
    // A page destroyed while still in a control leaves it first, so the control's lists never hold
    // a deleted page. The control's destructor clears pageControl_ so that this step is skipped.
    if (pageControl_) pageControl_->RemovePage(this);
}

void TzelTabSheet::SetCaption(const QString& c)
{
    caption_ = c;
    // tabs_ holds its own copy of the caption, so it is updated only for a showing tab. Relayout
    // follows because with TabWidth 0 the width of a tab comes from its caption.
    if (tabShowing_) {
        pageControl_->tabs_[TabIndex()].text = c;
        pageControl_->Relayout();
    }
}

void TzelTabSheet::SetTabColor(const QColor& c)
{
    tabColor_ = c;
    if (pageControl_) pageControl_->TabStrip()->update();
}

void TzelTabSheet::SetTabFontColor(const QColor& c)
{
    tabFontColor_ = c;
    if (pageControl_) pageControl_->TabStrip()->update();
}

void TzelTabSheet::SetTabVisible(bool v)
{
    tabVisible_ = v;
    // Without a control the setting is only stored; InsertPage applies tabVisible_ when the page
    // joins a control.
    SetTabShowing(v && pageControl_);
}

void TzelTabSheet::SetTabShowing(bool showing)
{
    if (tabShowing_ == showing) return;
    if (showing) {
        // The flag is set before InsertTab because InsertTab needs TabIndex to count this page. On
        // removal the index is taken before the flag is cleared, because TabIndex returns -1
        // afterwards.
        tabShowing_ = true;
        pageControl_->InsertTab(this);
    } else {
        const int index = TabIndex();
        tabShowing_ = false;
        pageControl_->DeleteTab(this, index);
    }
}

int TzelTabSheet::PageIndex() const { return pageControl_ ? int(pageControl_->pages_.indexOf(this)) : -1; }

void TzelTabSheet::SetPageIndex(int i)
{
    if (!pageControl_) return;
    const int last = pageControl_->PageCount() - 1;
    // With three pages, SetPageIndex(5) raises the message naming the range 0 to 2. A negative
    // index raises the bounds message. Both checks happen before anything moves.
    if (i > last)
        throw EListError(Format("%d is an invalid PageIndex value.  PageIndex must be between 0 and %d", i, last));
    const int current = PageIndex();
    if (i == current) return;
    if (i < 0) throw EListError(Format("List index out of bounds (%d)", i));
    // The tab index is taken in the old order. After the page list moves, TabIndex gives the new
    // place, so tabs_ stays in page order.
    const int tab = TabIndex();
    pageControl_->pages_.move(current, i);
    if (tab >= 0) pageControl_->MoveTab(tab, TabIndex());
}

int TzelTabSheet::TabIndex() const
{
    if (!tabShowing_) return -1;
    // Counts the showing tabs of the pages before this one: with pages A, B, C and B's tab hidden,
    // C's tab index is 1.
    int index = 0;
    for (const TzelTabSheet* p : pageControl_->pages_) {
        if (p == this) break;
        if (p->tabShowing_) ++index;
    }
    return index;
}

void TzelTabSheet::SetImageIndex(int i)
{
    imageIndex_ = i;
    // The control has no image list: the strip entry shows only the caption.
    if (tabShowing_) pageControl_->TabStrip()->update();
}

void TzelTabSheet::SetPageControl(TzelPageControl* c)
{
    if (pageControl_ == c) return;
    if (pageControl_) {
        pageControl_->RemovePage(this);
        // Back to its owner, out of sight, unless the owner was the control.
        if (owner_ && owner_ != parentWidget() && !c) setParent(owner_);
        setVisible(false);
    }
    if (c) {
        // The page is hidden and sized before InsertPage, which can make it the active page and
        // show it.
        if (parentWidget() != c) setParent(c);
        setVisible(false);
        setGeometry(c->PageArea());
        c->InsertPage(this);
    }
}

void TzelTabSheet::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Only showings started by the program, not spontaneous ones from the window system, run
    // OnShow.
    if (!e->spontaneous() && OnShow) platform::Guard(OnShow);
}

void TzelTabSheet::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    if (!e->spontaneous() && OnHide) platform::Guard(OnHide);
}

// ---------------------------------------------------------------------------
// TzelPageControl

TzelPageControl::TzelPageControl(QWidget* owner) : QWidget(owner), strip_(new TzelTabStrip(this))
{
    // Ctrl+Tab must reach the control before the grid or an edit box inside
    // a page takes it as a key of its own.
    qApp->installEventFilter(this);
    // With no tabs yet the strip is 0 px high and the page area starts at the top.
    Relayout();
}

TzelPageControl::~TzelPageControl()
{
    qApp->removeEventFilter(this);
    // The pages go with their parent; they must not try to leave this list.
    for (TzelTabSheet* p : pages_) {
        p->pageControl_ = nullptr;
        p->tabShowing_ = false;
    }
    pages_.clear();
    tabs_.clear();
    activePage_ = nullptr;
}

QWidget* TzelPageControl::TabStrip() const { return strip_; }

void TzelPageControl::SetMultiLine(bool on)
{
    multiLine_ = on;
    Relayout();
}

void TzelPageControl::SetTabWidth(int px)
{
    tabWidth_ = px;
    Relayout();
}

QRect TzelPageControl::TabRect(int i) const
{
    // cells_.value returns an empty rectangle for an index outside the list.
    const QRect cell = cells_.value(i);
    if (i != selected_) return cell;
    // The selected tab grows by Raise on the left, top and right and is clipped to the strip, so a
    // cell (2, 2, 140, 20) becomes (0, 0, 144, 22).
    return cell.adjusted(-Raise, -Raise, Raise, 0).intersected(QRect(0, 0, width(), stripHeight_));
}

int TzelPageControl::RowHeight() const { return std::max(18, strip_->fontMetrics().height() + 6); }

QRect TzelPageControl::PageArea() const
{
    return QRect(0, stripHeight_, width(), height() - stripHeight_)
        .adjusted(PageMargin, PageMargin, -PageMargin, -PageMargin);
}

void TzelPageControl::Relayout()
{
    const int n = TabCount();
    const int rh = RowHeight();
    const int left = Raise, right = width() - Raise;
    QList<int> widths;
    for (const Tab& t : tabs_)
        widths << (tabWidth_ > 0 ? tabWidth_ : strip_->fontMetrics().horizontalAdvance(t.text) + 3 * TextOffset);
    cells_.clear();
    int rows = 0;
    if (multiLine_) {
        int x = left, row = 0;
        for (int i = 0; i < n; ++i) {
            // A tab moves to the next row only if it would cross the right edge and is not the
            // first tab in its row. So a tab wider than the strip still gets a row of its own and
            // does not loop forever.
            if (x > left && x + widths[i] > right) {
                x = left;
                ++row;
            }
            cells_ << QRect(x, Raise + row * rh, widths[i], rh);
            x += widths[i];
        }
        rows = n ? row + 1 : 0;
    } else {
        // One row; scrolled so that the selected tab is in view.
        firstShown_ = std::clamp(firstShown_, 0, std::max(0, n - 1));
        if (selected_ >= 0 && selected_ < firstShown_) firstShown_ = selected_;
        auto offsetOf = [&](int i) {
            int x = left;
            for (int j = 0; j < i; ++j) x += widths[j];
            return x;
        };
        while (selected_ > firstShown_ && offsetOf(selected_ + 1) - offsetOf(firstShown_) + left > right) ++firstShown_;
        const int shift = offsetOf(firstShown_) - left;
        for (int i = 0; i < n; ++i) cells_ << QRect(offsetOf(i) - shift, Raise, widths[i], rh);
        rows = n ? 1 : 0;
    }
    // An empty control has a 0 px strip. Otherwise the strip is Raise plus one row height per row,
    // and the Raise room holds the lift of the selected tab.
    stripHeight_ = rows ? Raise + rows * rh : 0;
    strip_->setGeometry(0, 0, width(), stripHeight_);
    const QRect area = PageArea();
    for (TzelTabSheet* p : pages_) p->setGeometry(area);
    strip_->update();
    update();
}

void TzelPageControl::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    Relayout();
}

void TzelPageControl::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    // Tab sizes follow the font.
    if (e->type() == QEvent::FontChange) Relayout();
}

QSize TzelPageControl::sizeHint() const
{
    // Room for the tabs, a page's header and the grid's first rows.
    return QSize(400, stripHeight_ + HeaderHeight + 240 + 2 * PageMargin);
}

void TzelPageControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The style draws only the frame around the page area; the strip paints the tabs above it.
    frame.rect = QRect(0, stripHeight_, width(), height() - stripHeight_);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &p, this);
}

bool TzelPageControl::eventFilter(QObject* watched, QEvent* event)
{
    // Sees every key press in the application, but takes only Ctrl+Tab and Ctrl+Backtab aimed at
    // this control or a widget inside it. Returning true keeps that widget from getting the key.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!(key->modifiers() & Qt::ControlModifier)) return false;
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
    auto* w = static_cast<QWidget*>(watched);
    if (w != this && !isAncestorOf(w)) return false;
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    platform::Guard([&] { SelectNextPage(forward); });
    return true;
}

void TzelPageControl::InsertPage(TzelTabSheet* page)
{
    // New pages always go to the end. pageControl_ is set before SetTabShowing, which uses it to
    // insert the tab.
    pages_.append(page);
    page->pageControl_ = this;
    page->SetTabShowing(page->tabVisible_);
}

void TzelPageControl::RemovePage(TzelTabSheet* page)
{
    // Looked up while the page is still in the list. When the page is the only one with a visible
    // tab, the search returns the page itself, which is dropped so that no page is made active.
    TzelTabSheet* next = FindNextPage(page, true);
    if (next == page) next = nullptr;
    page->SetTabShowing(false);
    page->pageControl_ = nullptr;
    pages_.removeOne(page);
    SetActivePage(next);
}

void TzelPageControl::InsertTab(TzelTabSheet* page)
{
    const int index = page->TabIndex();
    // The selection stays with its page: with tab 2 selected, inserting at 1 moves it to 3.
    // UpdateActivePage then shows the selected tab's page.
    tabs_.insert(index, Tab{page->Caption(), page});
    // The selection stays with its tab; the first tab in an empty strip is selected.
    if (selected_ >= index)
        ++selected_;
    else if (tabs_.size() == 1)
        selected_ = 0;
    UpdateActivePage();
    Relayout();
}

void TzelPageControl::DeleteTab(TzelTabSheet* page, int index)
{
    const bool wasActive = page == activePage_;
    tabs_.removeAt(index);
    if (selected_ == index)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
    // When the active page's tab is deleted, the tab now at its place, or else the last tab, takes
    // over. Deleting active tab 2 of 3 selects 1; with no tabs left, min gives -1.
    if (wasActive) selected_ = std::min(index, TabCount() - 1);
    UpdateActivePage();
    Relayout();
}

void TzelPageControl::MoveTab(int from, int to)
{
    // The selected page is noted before the move and searched for after it, so the selection
    // follows the page and not its old index.
    TzelTabSheet* selectedPage = selected_ >= 0 ? tabs_[selected_].page : nullptr;
    tabs_.move(from, to);
    if (selectedPage)
        for (int i = 0; i < TabCount(); ++i)
            if (tabs_[i].page == selectedPage) selected_ = i;
    Relayout();
}

void TzelPageControl::UpdateActivePage() { SetActivePage(selected_ >= 0 ? tabs_[selected_].page : nullptr); }

void TzelPageControl::SetActivePage(TzelTabSheet* p)
{
    // A page of another control, or of none, is ignored.
    if (p && p->pageControl_ != this) return;
    ChangeActivePage(p);
    // ChangeActivePage has made p active, so selected_ becomes p's tab index, which is -1 when p's
    // tab is hidden.
    if (!p)
        selected_ = -1;
    else if (p == activePage_)
        selected_ = p->TabIndex();
    Relayout();
}

void TzelPageControl::ChangeActivePage(TzelTabSheet* page)
{
    if (activePage_ == page) return;
    // Read before anything changes, because showing and hiding pages can move the focus.
    QWidget* focus = window()->focusWidget();
    const bool focusInOld = activePage_ && focus && (focus == activePage_ || activePage_->isAncestorOf(focus));
    if (page) {
        page->setGeometry(PageArea());
        page->raise();
        page->setVisible(true);
        // The keyboard follows the pages: to the new page's first control,
        // or to the tabs when it has none.
        if (focusInOld) {
            QWidget* first = nullptr;
            // Follows the focus chain until it wraps back to the page, and takes the first
            // descendant that accepts Tab focus, is enabled and would be visible within the page.
            for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
                if (page->isAncestorOf(w) && CanTakeFocus(w, page)) {
                    first = w;
                    break;
                }
            }
            (first ? first : static_cast<QWidget*>(strip_))->setFocus(Qt::OtherFocusReason);
        }
    } else if (focusInOld) {
        strip_->setFocus(Qt::OtherFocusReason);
    }
    TzelTabSheet* old = activePage_;
    activePage_ = page;
    // The old page is hidden only after the focus has been placed on the new page or the strip.
    if (old) old->setVisible(false);
}

TzelTabSheet* TzelPageControl::FindNextPage(TzelTabSheet* current, bool forward) const
{
    const int n = PageCount();
    if (n == 0) return nullptr;
    int start = int(pages_.indexOf(current));
    // A current page that is not in the list starts the search at the last page for forward and at
    // the first for backward, so the first or last page is tried first.
    if (start < 0) start = forward ? n - 1 : 0;
    int i = start;
    do {
        // Pages whose tab is hidden are skipped. With three pages, going forward from index 2
        // wraps to 0.
        i = forward ? (i + 1) % n : (i + n - 1) % n;
        if (pages_[i]->TabVisible()) return pages_[i];
    } while (i != start);
    return nullptr;
}

bool TzelPageControl::CanChange()
{
    bool allow = true;
    // A slot that runs during the emit can set allow to false to stop the change.
    emit OnChanging(allow);
    return allow;
}

void TzelPageControl::UserSelect(int tab)
{
    // Clicking the selected tab, or giving an index out of range, does nothing and asks no one.
    if (tab == selected_ || tab < 0 || tab >= TabCount()) return;
    if (!CanChange()) return;
    selected_ = tab;
    UpdateActivePage();
    emit OnChange();
}

void TzelPageControl::SelectNextPage(bool forward)
{
    TzelTabSheet* page = FindNextPage(activePage_, forward);
    if (page && page != activePage_ && CanChange()) {
        SetActivePage(page);
        emit OnChange();
    }
}
