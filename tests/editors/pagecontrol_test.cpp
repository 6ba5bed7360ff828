// The coloured page control: page list and tab strip bookkeeping, the
// painted tabs, keyboard and mouse selection.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include <QApplication>
#include <QLineEdit>
#include <QHelpEvent>
#include <QImage>
#include <QToolTip>
#include <QtTest/QTest>
#include <memory>

#include "editors/zelPageControl.h"
#include "support/scripted.h"

using platform::MsgKind;

namespace {

// The host is 582x400 and the control covers only its top 330 pixels, which leaves room below for
// a widget outside the control (used in the Ctrl+Tab test). The control and every page are
// children of the host and go with it. Because dialogs is declared first, it is destroyed after
// the host.
class PageControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.resize(582, 400);
        control = new TzelPageControl(&host);
        control->setGeometry(0, 0, 582, 330);
    }
    // Fails the test if a message the test expected was never shown.
    void TearDown() override { dialogs.VerifyAllUsed(); }

    // Creates the page as a child of the control, adds it to the control's page list and sets its
    // caption last. A null `to` means the fixture's control.
    TzelTabSheet* AddPage(const QString& caption, TzelPageControl* to = nullptr)
    {
        to = to ? to : control;
        auto* page = new TzelTabSheet(to);
        page->SetPageControl(to);
        page->SetCaption(caption);
        return page;
    }
    // Captions run "A", "B", ... from the page's position, so 13 pages are "A" to "M".
    std::vector<TzelTabSheet*> AddPages(int n)
    {
        std::vector<TzelTabSheet*> pages;
        for (int i = 0; i < n; ++i) pages.push_back(AddPage(QString(QChar('A' + i))));
        return pages;
    }
    // Lists strip entries only, so pages whose tab is hidden are missing here. PageCaptions below
    // lists every page in page order.
    QStringList TabTexts() const
    {
        QStringList out;
        for (int i = 0; i < control->TabCount(); ++i) out << control->TabText(i);
        return out;
    }
    QStringList PageCaptions() const
    {
        QStringList out;
        for (const TzelTabSheet* p : control->Pages()) out << p->Caption();
        return out;
    }

    testsupport::ScriptedDialogs dialogs;
    QWidget host;
    TzelPageControl* control;
};

// Where the caption's ink lies inside a painted tab, and its colours.
struct TabPaint {
    QColor corner;  // just inside the tab's top-left corner
    QPoint inkTopLeft;  // smallest x and y of pixels that are not the fill, relative to the tab
    // Found by a test against the text colour below, so that a fill pixel partly blended with the
    // text's edge alone does not count.
    bool hasTextColour;  // some pixel is (nearly) the text colour, not an edge blend
};

// Grabs the painted strip and scans the tab's interior, leaving out its outer row and column on
// each side. Any pixel that is not exactly the fill colour counts as ink, and the smallest offsets
// of ink from the tab's corner are kept. INT_MAX stays if there is no ink, which then fails the
// tests' upper bounds.
TabPaint PaintOf(const TzelPageControl& c, int tab, const QColor& fill, const QColor& text)
{
    const QImage img = c.TabStrip()->grab().toImage();
    const QRect r = c.TabRect(tab);
    // The selected tab stands over its neighbours' edges.
    const int sel = c.TabIndexSelected();
    const QRect over = sel >= 0 && sel != tab ? c.TabRect(sel) : QRect();
    TabPaint out{img.pixelColor(r.topLeft() + QPoint(1, 1)), {INT_MAX, INT_MAX}, false};
    // Inside the dotted frame.
    for (int y = r.top() + 1; y < r.bottom(); ++y)
        for (int x = r.left() + 1; x < r.right(); ++x) {
            // Pixels under the raised selected tab belong to that tab, not to this one.
            if (over.contains(x, y)) continue;
            const QColor px = img.pixelColor(x, y);
            if (px == fill) continue;
            out.inkTopLeft.setX(std::min(out.inkTopLeft.x(), x - r.left()));
            out.inkTopLeft.setY(std::min(out.inkTopLeft.y(), y - r.top()));
            // A pixel is near the text colour when no channel differs by more than 48. With black
            // text, a grey pixel of (40, 40, 40) counts and one of (128, 128, 128) does not.
            const int off = std::max({std::abs(px.red() - text.red()), std::abs(px.green() - text.green()),
                                      std::abs(px.blue() - text.blue())});
            if (off <= 48) out.hasTextColour = true;
        }
    return out;
}

TEST_F(PageControl, TabsArePaintedInThePagesColoursWithTheCaptionFourPixelsIn)
{
    const QColor buttonFace = QApplication::palette().color(QPalette::Button);
    const struct {
        const char* what;
        QColor tab, font;  // invalid: left at the defaults
        QColor expectedTab, expectedFont;
    } cases[] = {
        {"defaults", {}, {}, buttonFace, Qt::black},
        {"green and white", QColor(0, 128, 0), Qt::white, QColor(0, 128, 0), Qt::white},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own control on the stack, parented to the host, so the fixture's
        // control and earlier cases do not add tabs. The control is destroyed at the end of the
        // pass.
        TzelPageControl pc(&host);
        pc.setGeometry(0, 0, 582, 330);
        TzelTabSheet* page = AddPage("Growth", &pc);
        AddPage("Decay", &pc);
        if (c.tab.isValid()) page->SetTabColor(c.tab);
        if (c.font.isValid()) page->SetTabFontColor(c.font);
        EXPECT_EQ(page->TabColor(), c.expectedTab);
        EXPECT_EQ(page->TabFontColor(), c.expectedFont);
        host.show();
        for (bool selected : {true, false}) {
            SCOPED_TRACE(selected ? "selected" : "not selected");
            // On the second pass the other page becomes active, so tab 0 is painted unselected
            // with the selected tab overlapping its edge.
            if (!selected) pc.SetActivePage(pc.Pages()[1]);
            const TabPaint p = PaintOf(pc, 0, c.expectedTab, c.expectedFont);
            EXPECT_EQ(p.corner, c.expectedTab);
            // The caption's ink starts 4 to 6 pixels from the tab's left and 4 to 8 from its top,
            // whether or not the tab is selected.
            EXPECT_GE(p.inkTopLeft.x(), 4);
            EXPECT_LE(p.inkTopLeft.x(), 6);
            EXPECT_GE(p.inkTopLeft.y(), 4);
            EXPECT_LE(p.inkTopLeft.y(), 8);
            EXPECT_TRUE(p.hasTextColour);
        }
        host.hide();
    }
}

TEST_F(PageControl, NewPagesComeWithHeaderLabelsAndAHeadedGrid)
{
    // A page built without a control has no page or tab index, is hidden and shows its tab by
    // default.
    auto* loose = new TzelTabSheet(&host);
    EXPECT_EQ(loose->PageIndex(), -1);
    EXPECT_EQ(loose->TabIndex(), -1);
    EXPECT_EQ(loose->PageControl(), nullptr);
    EXPECT_TRUE(loose->TabVisible());
    EXPECT_EQ(loose->ImageIndex(), 0);
    EXPECT_TRUE(loose->isHidden());

    const struct {
        QLabel* label;
        int x;
    } labels[] = {{loose->LblLeft, 80}, {loose->LblMiddle, 182}, {loose->LblRight, 310}};
    for (const auto& l : labels) {
        EXPECT_EQ(l.label->parentWidget(), loose->PnHeader);
        EXPECT_EQ(l.label->pos(), QPoint(l.x, 14));
        EXPECT_EQ(l.label->text(), "");
    }
    const QTableWidget& g = *loose->SgParams;
    ASSERT_EQ(g.columnCount(), 4);
    const QStringList headings = {"Parameter", "Parameter Name", "Parameter Value", "Parameter Units"};
    for (int col = 0; col < 4; ++col) {
        ASSERT_NE(g.horizontalHeaderItem(col), nullptr);
        EXPECT_EQ(g.horizontalHeaderItem(col)->text(), headings[col]);
        EXPECT_EQ(g.columnWidth(col), col == 0 ? 80 : 150);
    }

    // Attaching the loose page to an empty control makes it the active page, and it is shown.
    loose->SetPageControl(control);
    host.show();
    EXPECT_EQ(control->ActivePage(), loose);
    EXPECT_TRUE(loose->isVisible());
    // The page fills the area below the tabs; the grid fills the page below the header.
    EXPECT_GE(loose->geometry().top(), control->TabStrip()->geometry().bottom());
    // QRect's bottom is top + height - 1, so bottom + 1 == top means the grid starts on the row
    // right after the header, with no gap.
    EXPECT_EQ(loose->PnHeader->geometry().bottom() + 1, loose->SgParams->geometry().top());
    EXPECT_EQ(loose->SgParams->geometry().bottom(), loose->height() - 1);
}

TEST_F(PageControl, AHiddenTabIsLeftOutOfTheStripAndTheIndexesOfTheTabsAfterIt)
{
    auto p = AddPages(3);
    // Hiding B's tab takes it out of the strip but not out of the page list. C's tab moves from
    // index 2 to 1, and TabPage(1) now returns C.
    p[1]->SetTabVisible(false);
    p[2]->SetTabColor(QColor(128, 0, 0));
    p[2]->SetTabFontColor(Qt::white);
    EXPECT_EQ(p[1]->TabIndex(), -1);
    EXPECT_EQ(p[1]->PageIndex(), 1);
    EXPECT_EQ(p[2]->TabIndex(), 1);
    EXPECT_EQ(TabTexts(), QStringList({"A", "C"}));
    EXPECT_EQ(control->TabPage(1), p[2]);
    control->SetActivePage(p[2]);
    host.show();
    // Tab 1 is C's tab, so its painted colours must be C's own, not those of the page at page
    // index 1.
    const TabPaint paint = PaintOf(*control, 1, QColor(128, 0, 0), Qt::white);
    EXPECT_EQ(paint.corner, QColor(128, 0, 0));
    EXPECT_TRUE(paint.hasTextColour);

    // A caption change rewrites the entry; the tab comes back in page order.
    p[2]->SetCaption("Third");
    p[1]->SetTabVisible(true);
    EXPECT_EQ(TabTexts(), QStringList({"A", "B", "Third"}));
    EXPECT_EQ(control->ActivePage(), p[2]);
    EXPECT_EQ(control->TabIndexSelected(), 2);
}

TEST_F(PageControl, RemovingAPageActivatesTheNextPageWithATabWrappingAround)
{
    // Four pages with B tabless and D active. Removal is done three ways: deleting the active
    // page, detaching it with a null control, and deleting pages until none has a tab.
    auto p = AddPages(4);  // A B C D; B has no tab
    p[1]->SetTabVisible(false);
    control->SetActivePage(p[3]);
    host.show();
    int hides = 0;
    p[3]->OnHide = [&] { ++hides; };

    delete p[3];  // the last one: wraps to A
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(control->ActivePage(), p[0]);
    EXPECT_TRUE(p[0]->isVisible());
    EXPECT_EQ(control->TabIndexSelected(), 0);
    EXPECT_EQ(TabTexts(), QStringList({"A", "C"}));

    // The next page with a tab after A is C, since B has none. The detached page drops out of the
    // page list and is hidden but still exists, so the test deletes it.
    p[0]->SetPageControl(nullptr);  // taken out, not destroyed: skips tabless B
    EXPECT_EQ(control->ActivePage(), p[2]);
    EXPECT_EQ(p[0]->PageIndex(), -1);
    EXPECT_TRUE(p[0]->isHidden());
    EXPECT_EQ(PageCaptions(), QStringList({"B", "C"}));
    delete p[0];

    // Deleting C leaves only B, which has no tab, so no page is active and no tab is selected.
    delete p[2];  // only the tabless page is left
    EXPECT_EQ(control->ActivePage(), nullptr);
    EXPECT_EQ(control->TabIndexSelected(), -1);
    EXPECT_EQ(control->PageCount(), 1);
    delete p[1];
    EXPECT_EQ(control->PageCount(), 0);
    EXPECT_EQ(control->TabCount(), 0);
    // With no pages left the strip is given no height.
    EXPECT_EQ(control->TabStrip()->height(), 0);  // no tabs painted
}

TEST_F(PageControl, PageIndexMovesThePageAndItsTabOrRefusesWithTheListError)
{
    auto p = AddPages(3);
    control->SetActivePage(p[1]);
    // With three pages the valid indexes are 0 to 2. Too high an index gets the range message and
    // a negative one the list-bounds message, and both leave the page and the tabs as they were.
    const struct {
        int to;
        const char* error;
    } refused[] = {
        {3, "3 is an invalid PageIndex value.  PageIndex must be between 0 and 2"},
        {-1, "List index out of bounds (-1)"},
    };
    for (const auto& r : refused) {
        try {
            p[2]->SetPageIndex(r.to);
            ADD_FAILURE() << "no error for " << r.to;
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), r.error);
        }
        EXPECT_EQ(p[2]->PageIndex(), 2);
        EXPECT_EQ(TabTexts(), QStringList({"A", "B", "C"}));
    }

    // Moving C to the front moves its tab too. B keeps the selection, now at tab index 2.
    p[2]->SetPageIndex(0);
    EXPECT_EQ(PageCaptions(), QStringList({"C", "A", "B"}));
    EXPECT_EQ(TabTexts(), QStringList({"C", "A", "B"}));
    EXPECT_EQ(control->ActivePage(), p[1]);  // the selection moves with its tab
    EXPECT_EQ(control->TabIndexSelected(), 2);

    p[0]->SetTabVisible(false);  // a tabless page moves only in the page list
    // With A's tab hidden, A moves to the end of the page list only. The strip keeps C and B, and
    // B is selected at tab index 1.
    p[0]->SetPageIndex(2);
    EXPECT_EQ(PageCaptions(), QStringList({"C", "B", "A"}));
    EXPECT_EQ(TabTexts(), QStringList({"C", "B"}));
    EXPECT_EQ(control->TabIndexSelected(), 1);
}

TEST_F(PageControl, CtrlTabCyclesThroughPagesWithTabsUnlessTheChangeIsRefused)
{
    auto p = AddPages(3);
    p[1]->SetTabVisible(false);
    auto* outside = new QLineEdit(&host);
    outside->move(0, 350);
    host.show();
    bool allow = true;
    int changes = 0;
    // Both connections end when scope is destroyed. Scope is declared after the counters, so it
    // goes first and no handler can run against destroyed locals.
    QObject scope;  // gone before the counters: no handler outlives them
    // OnChanging passes a bool by reference; setting it to false vetoes the page change.
    QObject::connect(control, &TzelPageControl::OnChanging, &scope, [&](bool& a) { a = allow; });
    QObject::connect(control, &TzelPageControl::OnChange, &scope, [&] { ++changes; });

    p[0]->SgParams->setFocus();
    const struct {
        Qt::KeyboardModifiers mods;
        TzelTabSheet* expected;
    } steps[] = {
        {Qt::ControlModifier, p[2]},
        {Qt::ControlModifier, p[0]},  // wraps
        {Qt::ControlModifier | Qt::ShiftModifier, p[2]},
    };
    for (const auto& s : steps) {
        QWidget* focus = host.focusWidget();
        ASSERT_NE(focus, nullptr);
        // The key goes to whichever widget has focus, so the control must catch Ctrl+Tab from
        // inside its pages.
        QTest::keyClick(focus, Qt::Key_Tab, s.mods);
        EXPECT_EQ(control->ActivePage(), s.expected);
        // The keyboard follows to the new page's first control.
        EXPECT_EQ(host.focusWidget(), s.expected->SgParams);
    }
    EXPECT_EQ(changes, 3);

    // With the change refused, the page stays C and no change is counted.
    allow = false;
    QTest::keyClick(host.focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(control->ActivePage(), p[2]);
    EXPECT_EQ(changes, 3);

    allow = true;
    outside->setFocus();  // not the control's key then
    // With focus outside the control, Ctrl+Tab is not the control's to handle and the page stays
    // the same.
    QTest::keyClick(outside, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(control->ActivePage(), p[2]);
}

TEST_F(PageControl, ClickingATabShowsItsPageAndAFailingShowHandlerIsReported)
{
    auto p = AddPages(3);
    host.show();
    int changes = 0, hides = 0;
    QObject::connect(control, &TzelPageControl::OnChange, [&] { ++changes; });
    p[0]->OnHide = [&] { ++hides; };
    // The exception's text is shown as an error box, yet the click still switches pages, hides A
    // once and counts one change.
    p[2]->OnShow = [] { throw Exception("page not ready"); };

    dialogs.ExpectMessage(MsgKind::Error, "page not ready");
    QTest::mouseClick(control->TabStrip(), Qt::LeftButton, {}, control->TabRect(2).center());
    EXPECT_EQ(control->ActivePage(), p[2]);
    EXPECT_TRUE(p[2]->isVisible());
    EXPECT_TRUE(p[0]->isHidden());
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(changes, 1);

    // Arrow keys on the strip move one tab; the first tab has none before it.
    QTest::keyClick(control->TabStrip(), Qt::Key_Left);
    EXPECT_EQ(control->ActivePage(), p[1]);
    QTest::keyClick(control->TabStrip(), Qt::Key_Home);
    QTest::keyClick(control->TabStrip(), Qt::Key_Left);
    EXPECT_EQ(control->ActivePage(), p[0]);
    EXPECT_EQ(changes, 3);
    // The host closes after the counters are gone.
    p[0]->OnHide = nullptr;
    QObject::disconnect(control, nullptr, nullptr, nullptr);
}

TEST_F(PageControl, APageOfAnotherControlCannotBeMadeActive)
{
    auto p = AddPages(2);
    TzelPageControl other(&host);
    TzelTabSheet* foreign = AddPage("X", &other);
    // The request is ignored: this control keeps its page and the other control keeps its own.
    control->SetActivePage(foreign);
    EXPECT_EQ(control->ActivePage(), p[0]);
    EXPECT_EQ(other.ActivePage(), foreign);
    // A null page clears the selection: no active page and no selected tab.
    control->SetActivePage(nullptr);
    EXPECT_EQ(control->ActivePage(), nullptr);
    EXPECT_EQ(control->TabIndexSelected(), -1);
}

TEST_F(PageControl, ManyFixedWidthTabsWrapIntoRowsAboveThePages)
{
    // In a 582-pixel strip four 140-pixel tabs fit to a row (582 / 140 = 4.15), so 13 tabs need
    // ceil(13 / 4) = 4 rows. Page 6 is made active so one raised tab sits among the rows.
    control->SetMultiLine(true);
    control->SetTabWidth(140);
    auto p = AddPages(13);
    control->SetActivePage(p[6]);
    host.show();
    const QRect strip = control->TabStrip()->geometry();
    QList<int> rowTops;
    for (int i = 0; i < 13; ++i) {
        const QRect r = control->TabRect(i);
        // Every tab, wrapped or raised, stays inside the strip's own rectangle.
        EXPECT_TRUE(QRect(QPoint(0, 0), strip.size()).contains(r)) << i;
        if (i == 6) continue;  // the selected tab is raised
        EXPECT_EQ(r.width(), 140) << i;
        if (!rowTops.contains(r.top())) rowTops << r.top();
    }
    EXPECT_EQ(rowTops.size(), 4);  // four 140-pixel tabs to a row
    EXPECT_GE(p[6]->geometry().top(), strip.bottom());
    // Clicking a tab in another row still finds it.
    QTest::mouseClick(control->TabStrip(), Qt::LeftButton, {}, control->TabRect(12).center());
    EXPECT_EQ(control->ActivePage(), p[12]);
}

// A caption longer than its tab shows whole as the tab's tool tip.
TEST_F(PageControl, ACutCaptionShowsWholeAsATooltip)
{
    const QString longCaption = "Bacterial Respiration and Growth";
    control->SetTabWidth(100);  // as the parameter editor's
    AddPage(longCaption);
    AddPage("Decay");
    host.show();
    const QRect r = control->TabRect(0);
    // A precondition: the caption really is wider than its 100-pixel tab, so the tip is not merely
    // the normal caption.
    ASSERT_GT(control->TabStrip()->fontMetrics().horizontalAdvance(longCaption), r.width());
    // A ToolTip help event is sent at the tab's centre, with the matching global position, as Qt
    // does when the mouse rests there.
    QHelpEvent help(QEvent::ToolTip, r.center(), control->TabStrip()->mapToGlobal(r.center()));
    QApplication::sendEvent(control->TabStrip(), &help);
    EXPECT_EQ(QToolTip::text(), longCaption);
    QToolTip::hideText();
    host.hide();
}

// The current page's tab is outlined in its caption's colour; the others
// keep their dotted frame.
TEST_F(PageControl, TheCurrentTabIsOutlined)
{
    TzelTabSheet* first = AddPage("Growth");
    AddPage("Decay");
    control->SetActivePage(first);
    // A tab is outlined when every pixel of its top row is black, the default caption colour this
    // page keeps.
    auto outlined = [&](int tab) {
        const QImage img = control->TabStrip()->grab().toImage();
        const QRect r = control->TabRect(tab);
        for (int x = r.left(); x <= r.right(); ++x)
            if (img.pixelColor(x, r.top()) != QColor(Qt::black)) return false;
        return true;
    };
    EXPECT_TRUE(outlined(0));
    EXPECT_FALSE(outlined(1));
    // Making the second page current moves the outline to its tab and takes it off the first.
    control->SetActivePage(control->Pages()[1]);
    EXPECT_FALSE(outlined(0));
    EXPECT_TRUE(outlined(1));
}

}  // namespace
