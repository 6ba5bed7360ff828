/*
 * Draws the program's picture in code, a root in soil bands with a few dots, at whatever size is
 * asked, and builds the About dialog around it. AboutIcon and HelpPicture paint that picture into
 * fixed-size pixmaps, the second with a large question mark over it. The dialog's model-name and
 * version labels are filled from ModelDef each time it is shown, and the window is then centred on
 * the primary screen.
 */
#include "shell/aboutbox.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "model/stypes.h"
#include "platform/controls.h"
#include "platform/platform.h"

TFmAbout* FmAbout = nullptr;

namespace {

// Five soil layers as bands around a root on the left edge, the root in brown,
// a few bacteria as dots.
void DrawRootPicture(QPainter& p, int w, int h)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, 0, w, h, QColor(236, 222, 196));
    const QColor bands[5] = {QColor(120, 86, 52), QColor(146, 108, 68), QColor(170, 132, 88), QColor(194, 158, 112),
                             QColor(216, 186, 142)};
    const double rootW = w * 0.16;
    // Bands are painted outermost first, i from 4 down to 0, so each smaller and darker one lands
    // on top of the last. Each horizontal radius adds a fifth of the width past the root: with w
    // 151, rootW is 24.16, band 0 reaches 24.16 + 126.84 / 5, about 49.5, and band 4 reaches the
    // full 151. Vertical radii grow from 0.55 h to 0.91 h.
    for (int i = 4; i >= 0; --i) {
        const double r = rootW + (w - rootW) * (i + 1) / 5.0;
        p.setPen(Qt::NoPen);
        p.setBrush(bands[i]);
        p.drawEllipse(QPointF(0, h / 2.0), r, h * (0.55 + 0.09 * i));
    }
    // The root is one closed shape. It starts at the top-left corner and runs as a curve, bent by
    // control points out to 1.4 root widths, down to the bottom edge, then back along the bottom
    // and up the left edge.
    QPainterPath root;
    root.moveTo(0, 0);
    root.cubicTo(rootW * 1.4, h * 0.3, rootW * 0.6, h * 0.7, rootW * 0.9, h);
    root.lineTo(0, h);
    root.closeSubpath();
    p.setBrush(QColor(92, 52, 24));
    p.drawPath(root);
    p.setBrush(QColor(40, 120, 60));
    const double dots[][2] = {{0.35, 0.25}, {0.5, 0.6}, {0.7, 0.35}, {0.62, 0.8}, {0.85, 0.55}, {0.42, 0.45}};
    // Dot radius follows the width but never drops below one pixel: 32 wide gives 0.8, raised to
    // 1, and 151 wide gives about 3.8.
    const double dr = std::max(1.0, w / 40.0);
    for (const auto& d : dots) p.drawEllipse(QPointF(d[0] * w, d[1] * h), dr, dr);
}

}  // namespace

QPixmap AboutIcon()
{
    // A new QPixmap's contents are undefined; the picture's first fillRect covers all 32 by 32
    // pixels, so no separate fill is needed.
    QPixmap pm(32, 32);
    QPainter p(&pm);
    DrawRootPicture(p, 32, 32);
    return pm;
}

QPixmap HelpPicture()
{
    QPixmap pm(151, 128);
    QPainter p(&pm);
    DrawRootPicture(p, 151, 128);
    QFont f = p.font();
    f.setPixelSize(64);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 220));
    // The mark is centred in the area right of x 40, so it sits over the soil bands rather than
    // over the root at the left edge.
    p.drawText(QRect(40, 0, 111, 128), Qt::AlignCenter, "?");
    return pm;
}

TFmAbout::TFmAbout(QWidget* parent) : QDialog(parent)
{
    setObjectName("FmAbout");
    setWindowTitle("About Keslo Ostrel");
    setFixedSize(315, 232);
    Image1 = new platform::TClickLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(13, 20, 32, 32);
    Image1->setPixmap(AboutIcon());

    LblKeslo = platform::PlaceLabel(this, "LblKeslo", "", {65, 20, 235, 18});
    LblModel = platform::PlaceLabel(this, "LblModel", "", {65, 39, 235, 18});
    LblVersion = platform::PlaceLabel(this, "LblVersion", "", {65, 59, 235, 18});
    for (QLabel* l : {LblKeslo, LblModel, LblVersion}) {
        QFont f = l->font();
        f.setPixelSize(13);
        l->setFont(f);
        l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    }
    LblKeslo->setText("Deza Dizoz shell project");

    MoContact = platform::MakeTextBlock(this, "MoContact", {66, 91, 182, 92},
                                        "For more information contact:\n"
                                        "The model's maintainers\n"
                                        "The shell's developers\n"
                                        "Deza Dizoz shell project\n"
                                        "Issue tracker of the project",
                                        11, palette().color(QPalette::Button));

    BtnOK = platform::PlaceButton(this, "BtnOK", "&OK", {241, 202, 60, 20});
    BtnOK->setDefault(true);
    // Escape closes a QDialog already; the result is OK either way.
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
}

void TFmAbout::FormShow()
{
    LblModel->setText(QString::fromStdString(ModelDef.modelname));
    LblVersion->setText("Version " + QString::fromStdString(ModelDef.versionnumber));
}

void TFmAbout::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    platform::Guard([this] { FormShow(); });
    // Centred on the primary screen's available area at every show; with no primary screen the
    // window stays where it was.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
    BtnOK->setFocus();
}
