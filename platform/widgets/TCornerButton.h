#pragma once

#include <QPushButton>

// A push button with corner radius 3 on all four corners. The radius comes from the
// style sheet (selector TCornerButton); the class exists so windows name the kind.
class TCornerButton : public QPushButton
{
    Q_OBJECT

public:
    explicit TCornerButton(QWidget *parent = nullptr);
    explicit TCornerButton(const QString &text, QWidget *parent = nullptr);
};
