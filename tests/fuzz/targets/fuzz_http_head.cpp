// The request head reader on arbitrary bytes: no crash, no sanitizer report, and the same
// verdict whether the bytes come at once or in pieces; a complete head ends with a line break
// inside the bytes and within the size limit.

#include "intake/http_request_head.h"
#include "tests/fuzz/targets/fuzz_check.h"

#include <QHash>

#include <cstddef>
#include <cstdint>

using km::HttpRequestHead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    HttpRequestHead whole;
    const HttpRequestHead::Status verdict = whole.feed(bytes);

    // The piece size comes from the bytes themselves, so a saved input replays exactly.
    const qsizetype step = 1 + static_cast<qsizetype>(qHash(bytes, 0) % 13);
    HttpRequestHead pieces;
    for (qsizetype end = step; end < bytes.size() + step; end += step) {
        pieces.feed(bytes.left(end));
    }
    FUZZ_CHECK(pieces.status() == verdict);
    if (verdict != HttpRequestHead::Status::Incomplete) {
        FUZZ_CHECK(whole.feed(bytes + "more") == verdict); // a verdict is final
    }

    if (verdict == HttpRequestHead::Status::Complete) {
        const qsizetype offset = whole.body_offset();
        FUZZ_CHECK(offset > 0 && offset <= bytes.size());
        FUZZ_CHECK(offset <= HttpRequestHead::MAX_HEAD_BYTES);
        FUZZ_CHECK(bytes[offset - 1] == '\n');
        FUZZ_CHECK(!whole.method().isEmpty());
        FUZZ_CHECK(pieces.body_offset() == offset);
        FUZZ_CHECK(pieces.method() == whole.method());
        FUZZ_CHECK(pieces.target() == whole.target());
        FUZZ_CHECK(pieces.fields() == whole.fields());
    }
    return 0;
}
