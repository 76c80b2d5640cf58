/*
 * Keeps a step that may raise message boxes running unattended; each box's text is stored before
 * the box is answered, in the order they are met.
 */
#include "selfcheck/support/check_box_closer.h"

#include <QMessageBox>

#include "selfcheck/support/check_message_boxes.h"

namespace tarvik {

CheckBoxCloser::CheckBoxCloser()
{
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        tarvikCheckEachMessageBox([this](QMessageBox& box) {
            texts_.append(box.text());
            tarvikCheckAnswerOk(box);
        });
    });
    timer_.start();
}

CheckBoxCloser::~CheckBoxCloser()
{
    timer_.stop();
}

} // namespace tarvik
