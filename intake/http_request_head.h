#pragma once

// The head of one HTTP request (request line and header fields), read incrementally as its
// bytes arrive. The body is not parsed here: the caller reads it after the head, by the
// length it declares, so that every request is answered by the caller's own rules.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <memory>

namespace km {

class HttpRequestHead final
{
public:
    // The largest head accepted, the blank line that ends it included.
    static constexpr qsizetype MAX_HEAD_BYTES = 8192;

    enum class Status {
        Incomplete,    // more bytes are needed
        Complete,      // the head is whole; body_offset() tells where the body starts
        Malformed,     // not a well-formed HTTP request
        UnknownMethod, // the method is not one this reader knows
        BadLength,     // a Content-Length field that is not one whole number
        TooLarge,      // the head is longer than MAX_HEAD_BYTES
    };

    HttpRequestHead();
    ~HttpRequestHead();
    Q_DISABLE_COPY_MOVE(HttpRequestHead)

    // Takes the request's bytes from the first one on, all of them every time (bytes already
    // seen are not parsed again). Once the status is not Incomplete it no longer changes.
    Status feed(const QByteArray &received);
    Status status() const { return status_; }

    // Valid once the request line has been read (also when the head fails later on).
    QByteArray method() const;
    const QByteArray &target() const { return target_; }

    // Header fields in arrival order, names as sent.
    const QList<QPair<QByteArray, QByteArray>> &fields() const { return fields_; }
    // The first field of that name (compared without regard to case), or a null array.
    QByteArray field(const QByteArray &name) const;

    qsizetype body_offset() const { return body_offset_; }

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    Status status_ = Status::Incomplete;
    qsizetype parsed_ = 0;
    qsizetype body_offset_ = -1;
    bool method_known_ = false;
    QByteArray target_;
    QList<QPair<QByteArray, QByteArray>> fields_;
    bool in_value_ = false;
};

} // namespace km
