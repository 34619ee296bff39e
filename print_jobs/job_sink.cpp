#include "print_jobs/job_sink.h"

namespace km {

PrintQueueFull::PrintQueueFull()
    : std::runtime_error("print queue full")
{
}

JobSink::~JobSink() = default;

} // namespace km
