/*
 * Answers message boxes for unattended checks: one function finds the visible boxes, one answers a
 * box, and the log watcher joins the two, noting the box before it is closed.
 */
#include "selfcheck/support/check_message_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "catalog_ui/catalog_check_probes.h"
#include "selfcheck/support/check_result_log.h"

namespace tarvik {

void tarvikCheckEachMessageBox(const std::function<void(QMessageBox&)>& handle)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            handle(*box);
}

void tarvikCheckAnswerOk(QMessageBox& box)
{
    // Clicking a real button lets the code that opened the box see the same clicked button as from
    // a user; accept() is left for boxes with neither.
    if (QAbstractButton* ok = box.button(QMessageBox::Ok))
        ok->click();
    else if (QAbstractButton* yes = box.button(QMessageBox::Yes))
        yes->click();
    else
        box.accept();
}

void tarvikCheckAnswerMessageBoxes(CheckResultLog& log)
{
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        log.info(tarvikMessageBoxLine(box));
        tarvikCheckAnswerOk(box);
    });
}

} // namespace tarvik
