#pragma once

#include <QTextDocument>
#include <QWidget>

#include <memory>

// The introduction: formatted text laid out at a width of 296 inside its 300-point frame.
class IntroTextView final : public QWidget {
public:
    static constexpr double textWidth = 296;

    explicit IntroTextView(QWidget* parent = nullptr);

    // Takes the text; its layout width becomes textWidth.
    void setDocument(std::unique_ptr<QTextDocument> document);
    const QTextDocument& document() const { return *document_; }
    // The height the laid-out text takes.
    double fittingHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<QTextDocument> document_;
};
