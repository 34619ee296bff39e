#include "intake/http_request_head.h"

#include <http_parser.h>

#include <algorithm>

namespace km {

// The request line and header fields are read by the well-proven http_parser library; its
// callbacks collect them here. It is told to skip the body and paused at the end of the head,
// so the position where it stops is the first byte of the body.
struct HttpRequestHead::Parser
{
    http_parser parser{};
    http_parser_settings settings{};
    bool head_done = false;

    static HttpRequestHead &owner(http_parser *p)
    {
        return *static_cast<HttpRequestHead *>(p->data);
    }

    static int on_url(http_parser *p, const char *at, size_t length)
    {
        HttpRequestHead &head = owner(p);
        head.method_known_ = true;
        head.target_.append(at, static_cast<qsizetype>(length));
        return 0;
    }

    static int on_header_field(http_parser *p, const char *at, size_t length)
    {
        HttpRequestHead &head = owner(p);
        if (head.in_value_ || head.fields_.isEmpty()) {
            head.fields_.emplaceBack();
            head.in_value_ = false;
        }
        head.fields_.last().first.append(at, static_cast<qsizetype>(length));
        return 0;
    }

    static int on_header_value(http_parser *p, const char *at, size_t length)
    {
        HttpRequestHead &head = owner(p);
        if (head.fields_.isEmpty()) {
            head.fields_.emplaceBack();
        }
        head.in_value_ = true;
        head.fields_.last().second.append(at, static_cast<qsizetype>(length));
        return 0;
    }

    static int on_headers_complete(http_parser *p)
    {
        HttpRequestHead &head = owner(p);
        head.method_known_ = true;
        head.parser_->head_done = true;
        return 1; // no body for the parser: the caller reads it
    }

    static int on_message_complete(http_parser *p)
    {
        http_parser_pause(p, 1);
        return 0;
    }
};

HttpRequestHead::HttpRequestHead()
    : parser_(std::make_unique<Parser>())
{
    http_parser_init(&parser_->parser, HTTP_REQUEST);
    parser_->parser.data = this;
    http_parser_settings_init(&parser_->settings);
    parser_->settings.on_url = &Parser::on_url;
    parser_->settings.on_header_field = &Parser::on_header_field;
    parser_->settings.on_header_value = &Parser::on_header_value;
    parser_->settings.on_headers_complete = &Parser::on_headers_complete;
    parser_->settings.on_message_complete = &Parser::on_message_complete;
}

HttpRequestHead::~HttpRequestHead() = default;

HttpRequestHead::Status HttpRequestHead::feed(const QByteArray &received)
{
    if (status_ != Status::Incomplete || received.size() <= parsed_) {
        return status_;
    }
    const qsizetype fresh = received.size() - parsed_;
    const size_t used =
        http_parser_execute(&parser_->parser, &parser_->settings, received.constData() + parsed_,
                            static_cast<size_t>(fresh));
    const http_errno error = HTTP_PARSER_ERRNO(&parser_->parser);
    const qsizetype end = parsed_ + static_cast<qsizetype>(used);
    parsed_ = end;
    if (parser_->head_done && (error == HPE_OK || error == HPE_PAUSED)) {
        body_offset_ = end;
        if (end > MAX_HEAD_BYTES) {
            status_ = Status::TooLarge;
        } else {
            // The parser also takes a lone CR and any byte after it as the end of the head;
            // only a real line break ends it here.
            status_ = received[end - 1] == '\n' ? Status::Complete : Status::Malformed;
        }
    } else if (error == HPE_OK) {
        status_ = received.size() > MAX_HEAD_BYTES ? Status::TooLarge : Status::Incomplete;
    } else if (error == HPE_INVALID_METHOD) {
        // A word of capitals is a method this server does not offer; anything else is noise.
        const QByteArray word = received.left(end + 1);
        const bool capitals =
            std::all_of(word.begin(), word.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
        status_ = capitals ? Status::UnknownMethod : Status::Malformed;
    } else if (error == HPE_INVALID_CONTENT_LENGTH || error == HPE_UNEXPECTED_CONTENT_LENGTH) {
        status_ = Status::BadLength;
    } else if (error == HPE_HEADER_OVERFLOW) {
        status_ = Status::TooLarge;
    } else {
        status_ = Status::Malformed;
    }
    return status_;
}

QByteArray HttpRequestHead::method() const
{
    if (!method_known_) {
        return QByteArray();
    }
    return QByteArray(http_method_str(static_cast<http_method>(parser_->parser.method)));
}

QByteArray HttpRequestHead::field(const QByteArray &name) const
{
    for (const auto &entry : fields_) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return entry.second;
        }
    }
    return QByteArray();
}

} // namespace km
