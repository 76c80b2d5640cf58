/*
 * For as long as the object lives, a 100 ms timer collects the text of each message box found and
 * answers it with OK.
 */
#include "selfcheck/support/ui_regression_box_closer.h"

#include <QMessageBox>

#include "selfcheck/support/check_message_boxes.h"

namespace tarvik {

UiRegressionBoxCloser::UiRegressionBoxCloser()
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

UiRegressionBoxCloser::~UiRegressionBoxCloser()
{
    timer_.stop();
}

} // namespace tarvik
