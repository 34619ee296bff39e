#include "marketplace/http_session.h"

#include "foundation/km_net.h"

namespace km {

namespace {

// Each get is one blocking km_net call on the calling thread (a QThread's run() has the event
// dispatcher it needs). km_net makes a network manager per call, so connections are not kept
// between the requests of one session.
class NetSession final : public HttpSession
{
public:
    explicit NetSession(qint64 max_body)
        : max_body_(max_body)
    {
    }

    HttpResponse get(const QUrl &url, int timeout_ms) override
    {
        net::RequestOptions options;
        options.wait_timeout_ms = timeout_ms;
        options.max_bytes = max_body_;
        options.redirects = net::RedirectPolicy::HttpsOnly;
        try {
            net::Response answer = net::get(url, options);
            return {HttpResponse::Outcome::Answered, answer.status, std::move(answer.body), {}};
        } catch (const net::NetError &e) {
            return {e.is_timeout() ? HttpResponse::Outcome::TimedOut
                                   : HttpResponse::Outcome::Failed,
                    0,
                    {},
                    QString::fromUtf8(e.what())};
        }
    }

private:
    qint64 max_body_;
};

} // namespace

std::unique_ptr<HttpSession> make_net_session(qint64 max_body)
{
    return std::make_unique<NetSession>(max_body);
}

} // namespace km
