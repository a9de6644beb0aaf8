// The widgets most screens share: the main button, the exit button and the row at the bottom
// that holds it on the right.
#pragma once

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPushButton>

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
