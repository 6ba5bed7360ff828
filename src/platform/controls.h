// Small controls the windows share: a label and a picture that can be
// clicked, an edit box that reports leaving it and the user's changes, and
// the helpers that put a named control at a fixed place.
#pragma once

#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <utility>

namespace platform {

class TClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        QLabel::mouseReleaseEvent(e);
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
    }
};

// An edit box that knows whether the user changed its text (the mark is never
// cleared) and signals when the focus moves to another control of its window.
class TEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TEdit(QWidget* parent = nullptr) : QLineEdit(parent)
    {
        connect(this, &QLineEdit::textEdited, this, [this] { Modified = true; });
    }
    bool Modified = false;
    // Inside the handling of leaving the box.
    bool Exiting() const { return inExit_; }
signals:
    void exited();

protected:
    void focusOutEvent(QFocusEvent* e) override
    {
        QLineEdit::focusOutEvent(e);
        // A menu opening or another window taking over is not leaving the box.
        if (e->reason() == Qt::PopupFocusReason || e->reason() == Qt::ActiveWindowFocusReason) return;
        // Disabling the window for a run moves the focus: not the user's doing.
        if (inExit_ || !window()->isEnabled()) return;
        inExit_ = true;
        emit exited();
        inExit_ = false;
    }

private:
    bool inExit_ = false;
};

// A control of type W made from `args` and `parent`, named `name` (tests and
// the screenshot tool find controls by name) and placed at `geometry`.
template <class W, class... Args>
W* Place(QWidget* parent, const char* name, const QRect& geometry, Args&&... args)
{
    auto* w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(name);
    w->setGeometry(geometry);
    return w;
}

inline QPushButton* PlaceButton(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    return Place<QPushButton>(parent, name, geometry, text);
}

inline TEdit* PlaceEdit(QWidget* parent, const char* name, const QRect& geometry)
{
    return Place<TEdit>(parent, name, geometry);
}

inline QCheckBox* PlaceCheckBox(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    return Place<QCheckBox>(parent, name, geometry, text);
}

template <class Label = QLabel>
Label* PlaceLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    return Place<Label>(parent, name, geometry, text);
}

// A label with its top left corner at `at`, as large as its text.
template <class Label = QLabel>
Label* PlaceLabel(QWidget* parent, const char* name, const QString& text, const QPoint& at)
{
    auto* l = new Label(text, parent);
    l->setObjectName(name);
    l->move(at);
    l->adjustSize();
    return l;
}

// A fixed text block: read-only, borderless, no scroll bars, on `background`.
inline QPlainTextEdit* MakeTextBlock(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                                     int pixelSize, const QColor& background)
{
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(name);
    m->setGeometry(geometry);
    m->setReadOnly(true);
    m->setFrameStyle(QFrame::NoFrame);
    m->setFocusPolicy(Qt::NoFocus);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont f = m->font();
    f.setPixelSize(pixelSize);
    m->setFont(f);
    QPalette pal = m->palette();
    pal.setColor(QPalette::Base, background);
    m->setPalette(pal);
    m->setPlainText(text);
    return m;
}

}  // namespace platform
