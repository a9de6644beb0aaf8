// The widgets most screens share: the main button, the exit button and the row at the bottom
// that holds it on the right.
#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tg::setup {

// The Mac's system font size: every text of the application is set in it, so that a text field
// (whose placeholder is 13 points) is no larger than the texts around it on any platform.
inline constexpr int kSystemFontPoints = 13;

inline void useSystemFontSize(QApplication& application) {
  QFont font = QApplication::font();
  font.setPointSize(kSystemFontPoints);
  application.setFont(font);
}

// The one title font of the screens: the platform's font, bold and larger by the same factor
// everywhere (18 points on a Mac's 13-point system font), so that it follows the platform.
inline void setTitleFont(QLabel* title) {
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 18.0 / 13.0);
  font.setBold(true);
  title->setFont(font);
}

// The screen's main button: 40 points high and pressed by Return.
[[nodiscard]] inline QPushButton* newMainButton(const char* objectName) {
  auto* button = new QPushButton;
  button->setObjectName(objectName);
  button->setMinimumHeight(40);
  button->setDefault(true);
  return button;
}

[[nodiscard]] inline QPushButton* newExitButton() {
  auto* button = new QPushButton;
  button->setObjectName("exitButton");
  return button;
}

// Ends the screen's layout with a row that holds the exit button on the right.
inline void addExitRow(QBoxLayout* layout, QPushButton* exitButton) {
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(exitButton);
  layout->addLayout(bottom);
}

}  // namespace tg::setup
