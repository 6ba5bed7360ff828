// A plain window for the parts of the program that are not built yet, so that
// every menu item opens something and the windows keep their creation order.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

class TStandIn : public QDialog {
public:
    TStandIn(const QString& name, const QString& caption, QWidget* parent = nullptr) : QDialog(parent)
    {
        setObjectName(name);
        setWindowTitle(caption);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(caption + ": this window is not available yet.", this));
        auto* close = new QPushButton("&Close", this);
        close->setDefault(true);
        layout->addWidget(close);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
    }
};
