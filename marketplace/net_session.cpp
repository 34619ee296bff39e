#include "marketplace/http_session.h"

namespace km {

namespace {

// Stands in until the program's HTTP helper is there: every request fails.
class NoNetSession final : public HttpSession
{
public:
    HttpResponse get(const QUrl &, int) override
    {
        return {HttpResponse::Outcome::Failed, 0, {}, QStringLiteral("нет HTTP-клиента")};
    }
};

} // namespace

std::unique_ptr<HttpSession> make_net_session(qint64)
{
    return std::make_unique<NoNetSession>();
}

} // namespace km
