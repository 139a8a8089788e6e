#pragma once

#include <QWidget>

// The document of the introduction's scroll view. Qt's coordinates already run top-down, so it
// is a plain view; its content starts at the top.
class FlippedDocView final : public QWidget {
public:
    explicit FlippedDocView(QWidget* parent = nullptr) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
};
