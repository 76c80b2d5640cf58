#pragma once
// A text that is either held as it is or made when it is first read: the
// function that makes it runs at most once, on the first read, and its
// copies share that one result. For texts that are costly to make and that
// few readers ask for. GUI thread only.

#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace tarvik {

class DeferredText {
public:
    DeferredText() = default;
    // A text held as it is (implicit: a plain text stands for itself).
    DeferredText(QString text) : text_(std::move(text)) {} // NOLINT(google-explicit-constructor)

    // A text that `make` makes on the first read.
    static DeferredText madeOnRead(std::function<QString()> make)
    {
        DeferredText deferred;
        if (make)
            deferred.pending_ = std::make_shared<Pending>(Pending{std::move(make), QString()});
        return deferred;
    }

    const QString& text() const
    {
        if (!pending_)
            return text_;
        if (pending_->make) {
            // The function is let go before it runs, so what it holds is
            // freed once the text exists, and a read from inside it sees an
            // empty text rather than starting it again.
            const std::function<QString()> make = std::exchange(pending_->make, nullptr);
            pending_->text = make();
        }
        return pending_->text;
    }

private:
    struct Pending {
        std::function<QString()> make;
        QString text;
    };
    QString text_;
    std::shared_ptr<Pending> pending_;
};

} // namespace tarvik
