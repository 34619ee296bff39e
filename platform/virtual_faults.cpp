/*
 * Keeps one printer's fault rules and its call counters behind one mutex, so that rules can be
 * swapped while other threads make calls. Each count() advances its operation's counter and
 * compares it with the rule for that operation.
 */
#include "platform/virtual_faults.h"

namespace km::platform {

VirtualFaultRules::VirtualFaultRules(const VirtualFaults &faults)
    : faults_(faults)
{
}

void VirtualFaultRules::set(const VirtualFaults &faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    for (int &c : counts_) {
        c = 0;
    }
}

bool VirtualFaultRules::missing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.missing;
}

bool VirtualFaultRules::unreported(int cap_index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.unreported_caps.contains(cap_index);
}

int VirtualFaultRules::delay_ms() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.delay_ms;
}

void VirtualFaultRules::count(Call call)
{
    static const char *const names[] = {"StartDoc", "StartPage", "EndPage", "EndDoc"};
    std::lock_guard<std::mutex> lock(mutex_);
    // Both arrays follow the order of enum Call, which indexes them.
    const int fail_at[] = {faults_.fail_start_doc, faults_.fail_start_page, faults_.fail_end_page,
                           faults_.fail_end_doc};
    const int n = ++counts_[call];
    // Equality makes the fault happen once: with 2, the first call passes, the second throws and
    // the third passes again.
    if (fail_at[call] > 0 && n == fail_at[call]) {
        throw SpoolerError(
            ERROR_INVALID_PARAMETER,
            QStringLiteral("%1: устройство не отвечает.").arg(QLatin1String(names[call])));
    }
}

} // namespace km::platform
