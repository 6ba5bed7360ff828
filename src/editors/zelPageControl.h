// A tabbed page control whose tabs carry their page's own colours, and its
// pages, each born with a header strip of three labels and a four-column
// parameter grid. The tab strip is drawn here rather than by the style so
// that every tab shows its page's colours, on as many rows as it needs.
#pragma once

#include <QColor>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>

#include "model/stypes.h"
#include "platform/grid.h"

class TzelPageControl;
class TzelTabStrip;

// A page list index out of range.
class EListError : public Exception {
public:
    using Exception::Exception;
};

class TzelTabSheet : public QWidget {
    Q_OBJECT
public:
    // `owner` is the Qt parent until a PageControl is set.
    explicit TzelTabSheet(QWidget* owner);
    ~TzelTabSheet() override;  // removes itself from its control

    QString Caption() const { return caption_; }
    void SetCaption(const QString& c);
    QColor TabColor() const { return tabColor_; }
    void SetTabColor(const QColor& c);
    QColor TabFontColor() const { return tabFontColor_; }
    void SetTabFontColor(const QColor& c);
    bool TabVisible() const { return tabVisible_; }
    void SetTabVisible(bool v);
    // Position in the control's page list, -1 outside a control. Setting it
    // out of range raises EListError and leaves the page where it was.
    int PageIndex() const;
    void SetPageIndex(int i);
    // Position of the page's tab in the strip, -1 when it has none.
    int TabIndex() const;
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int i);
    TzelPageControl* PageControl() const { return pageControl_; }
    void SetPageControl(TzelPageControl* c);

    QWidget* PnHeader;
    QLabel *LblMiddle, *LblLeft, *LblRight;
    // Headings "Parameter", "Parameter Name", "Parameter Value", "Parameter
    // Units"; the heading row is the grid's row 0, so grid row j >= 1 is
    // table row j - 1.
    platform::TStringGrid* SgParams;

    // Handlers run when the page is shown or hidden; one that fails is
    // reported in an error box and the showing completes. Plain handlers, not
    // signals: an exception must not pass through Qt's signal dispatch.
    std::function<void()> OnShow, OnHide;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    friend class TzelPageControl;
    void SetTabShowing(bool showing);

    QPointer<QWidget> owner_;  // where the page goes back to when taken out of its control
    QString caption_;
    QColor tabColor_;
    QColor tabFontColor_;
    bool tabVisible_ = true;
    bool tabShowing_ = false;
    int imageIndex_ = 0;
    TzelPageControl* pageControl_ = nullptr;
};

class TzelPageControl : public QWidget {
    Q_OBJECT
public:
    explicit TzelPageControl(QWidget* owner);
    ~TzelPageControl() override;  // clears every page's PageControl first

    const QList<TzelTabSheet*>& Pages() const { return pages_; }
    int PageCount() const { return int(pages_.size()); }
    TzelTabSheet* ActivePage() const { return activePage_; }
    // A page of another control is ignored.
    void SetActivePage(TzelTabSheet* p);
    void SetMultiLine(bool on);
    bool MultiLine() const { return multiLine_; }
    // 0: each tab as wide as its caption.
    void SetTabWidth(int px);
    int TabWidth() const { return tabWidth_; }

    // The painted tab strip.
    QWidget* TabStrip() const;
    int TabCount() const { return int(tabs_.size()); }
    QString TabText(int i) const { return tabs_.at(i).text; }
    TzelTabSheet* TabPage(int i) const { return tabs_.at(i).page; }
    // The tab's rectangle in the strip's coordinates, as painted.
    QRect TabRect(int i) const;
    int TabIndexSelected() const { return selected_; }
    // The next (or previous) page with a tab after the active one, wrapping,
    // when OnChanging allows it; then OnChange. What Ctrl+Tab does.
    void SelectNextPage(bool forward);

    QSize sizeHint() const override;

signals:
    void OnChanging(bool& allow);
    void OnChange();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TzelTabSheet;
    friend class TzelTabStrip;
    struct Tab {
        QString text;
        TzelTabSheet* page;
    };

    void InsertPage(TzelTabSheet* page);
    void RemovePage(TzelTabSheet* page);
    void InsertTab(TzelTabSheet* page);
    void DeleteTab(TzelTabSheet* page, int index);
    void MoveTab(int from, int to);
    void UpdateActivePage();
    void ChangeActivePage(TzelTabSheet* page);
    TzelTabSheet* FindNextPage(TzelTabSheet* current, bool forward) const;
    bool CanChange();
    // A tab chosen by the user: asks OnChanging, then OnChange.
    void UserSelect(int tab);
    void Relayout();
    int RowHeight() const;
    QRect PageArea() const;

    QList<TzelTabSheet*> pages_;
    QList<Tab> tabs_;
    int selected_ = -1;
    TzelTabSheet* activePage_ = nullptr;
    bool multiLine_ = false;
    int tabWidth_ = 0;
    int firstShown_ = 0;  // single line: the first tab in view
    QList<QRect> cells_;  // each tab's place in the strip, unraised
    int stripHeight_ = 0;
    TzelTabStrip* strip_;
};
