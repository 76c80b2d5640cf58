#pragma once
// Closes every message box that comes up while a step of a check that may
// raise one is in progress (the UI regression run, the workflow load loop),
// so that the unattended run never waits for a user: a repeating 100 ms
// timer that answers each visible box with Ok (else Yes, else accepts it) for
// as long as the closer lives.

#include <QStringList>
#include <QTimer>

namespace tarvik {

class CheckBoxCloser {
public:
    CheckBoxCloser();
    ~CheckBoxCloser();
    CheckBoxCloser(const CheckBoxCloser&) = delete;
    CheckBoxCloser& operator=(const CheckBoxCloser&) = delete;

    // The texts of the boxes closed so far, in order.
    const QStringList& texts() const { return texts_; }

private:
    QTimer timer_;
    QStringList texts_;
};

} // namespace tarvik
