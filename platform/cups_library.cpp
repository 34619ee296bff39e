// libcups is opened on the first call to it, not with the program: with the virtual printer
// chosen the program never talks to CUPS, and loading libcups brings in GnuTLS, Kerberos,
// Avahi and their set-up at start (about 4 MB of resident memory). The functions the CUPS
// backend calls are defined here under their own names and forward to the library's; the
// declarations in the CUPS headers check every signature.

#include "platform/cups_connection.h"
#include "platform/library_function.h"

#include <cups/ppd.h>
#include <cups/raster.h>

// cupsGetPPD3 is deprecated in the headers; the backend still uses it (see queue_ppd).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace km::platform::cups_io {

namespace {

// The soname the library's Debian package ships (libcups2).
const char *const LIBRARY = "libcups.so.2";

template<typename Fn> Fn *resolve(void *library, const char *name)
{
    Fn *function = library_function<Fn>(library, name);
    if (!function) {
        throw cups_error(RPC_S_SERVER_UNAVAILABLE,
                         QStringLiteral("В библиотеке CUPS (%1) нет функции %2.")
                             .arg(QString::fromLatin1(LIBRARY), QString::fromLatin1(name)));
    }
    return function;
}

// Every function the backend uses, resolved at once, so that after a successful load no call
// can fail for a missing symbol.
#define KM_CUPS_FUNCTIONS(X)                                                                       \
    X(cupsCancelDestJob)                                                                           \
    X(cupsCopyDestInfo)                                                                            \
    X(cupsCreateDestJob)                                                                           \
    X(cupsDoRequest)                                                                               \
    X(cupsEncryption)                                                                              \
    X(cupsFindDestDefault)                                                                         \
    X(cupsFinishDestDocument)                                                                      \
    X(cupsFreeDestInfo)                                                                            \
    X(cupsFreeDests)                                                                               \
    X(cupsGetDestMediaBySize)                                                                      \
    X(cupsGetDestMediaDefault)                                                                     \
    X(cupsGetDests2)                                                                               \
    X(cupsGetNamedDest)                                                                            \
    X(cupsGetOption)                                                                               \
    X(cupsGetPPD3)                                                                                 \
    X(cupsLastError)                                                                               \
    X(cupsLastErrorString)                                                                         \
    X(cupsRasterClose)                                                                             \
    X(cupsRasterInitPWGHeader)                                                                     \
    X(cupsRasterOpenIO)                                                                            \
    X(cupsRasterWriteHeader2)                                                                      \
    X(cupsRasterWritePixels)                                                                       \
    X(cupsServer)                                                                                  \
    X(cupsStartDestDocument)                                                                       \
    X(cupsWriteRequestData)                                                                        \
    X(httpAssembleURI)                                                                             \
    X(httpClose)                                                                                   \
    X(httpConnect2)                                                                                \
    X(httpSetTimeout)                                                                              \
    X(httpShutdown)                                                                                \
    X(ippAddString)                                                                                \
    X(ippDelete)                                                                                   \
    X(ippFindAttribute)                                                                            \
    X(ippGetCount)                                                                                 \
    X(ippGetResolution)                                                                            \
    X(ippGetString)                                                                                \
    X(ippNewRequest)                                                                               \
    X(ippPort)                                                                                     \
    X(pwgMediaForPWG)                                                                              \
    X(pwgMediaForSize)

// The table of libcups entry points, one pointer for each name in KM_CUPS_FUNCTIONS. The same list
// declares the members here and fills them in open_library(), so the two cannot drift apart. The
// null initial values are not seen by callers, because a table is handed out only after every
// look-up has succeeded.
struct Library
{
// The pointer type is taken from the CUPS header, so no signature is repeated. The leading :: is
// needed because the member has the same name as the global function: cupsServer becomes
// decltype(&::cupsServer) cupsServer = nullptr.
#define KM_CUPS_POINTER(name) decltype(&::name) name = nullptr;
    KM_CUPS_FUNCTIONS(KM_CUPS_POINTER)
#undef KM_CUPS_POINTER
};

Library open_library()
{
    // Never closed: libcups keeps per-thread state and threads of its own users may outlive
    // any point where it could be.
    QString reason;
    void *handle = km::platform::open_library(LIBRARY, &reason);
    if (!handle) {
        throw cups_error(RPC_S_SERVER_UNAVAILABLE,
                         QStringLiteral("Библиотека CUPS (%1) не загружена: %2")
                             .arg(QString::fromLatin1(LIBRARY), reason));
    }
    Library library;
#define KM_CUPS_RESOLVE(name) library.name = resolve<decltype(::name)>(handle, #name);
    KM_CUPS_FUNCTIONS(KM_CUPS_RESOLVE)
#undef KM_CUPS_RESOLVE
    return library;
}

// The loaded library; a failed load throws and is tried again on the next call.
const Library &library()
{
    // The forwarders can be called from several with_deadline() threads at once. Initialisation of
    // a local static is thread-safe: one thread opens the library while the others wait, and
    // afterwards each call costs only a check that it is done. An exception leaves the static
    // uninitialised, which is what makes the next call try again.
    static const Library loaded = open_library();
    // The reference stays usable to the end of the process. Library holds only plain pointers and
    // has no destructor work, and the handle is not closed, so a detached thread still running
    // during shutdown can go on calling through it.
    return loaded;
}

} // namespace

// Only the side effect matters, so the returned table is dropped. Connection calls this before it
// starts its timer and watchdog, so a SpoolerError from here leaves no thread to stop. Repeated
// calls are cheap after the first success.
void load_library()
{
    library();
}

} // namespace km::platform::cups_io

// The forwarding definitions. A call before a successful load_library() opens the library
// itself; the backend loads it before the first call that has a connection to clean up.
#define KM_CUPS_FORWARD(result, name, params, args)                                                \
    extern "C" result name params                                                                  \
    {                                                                                              \
        return km::platform::cups_io::library().name args;                                         \
    }

KM_CUPS_FORWARD(ipp_status_t,
                cupsCancelDestJob,
                (http_t * http, cups_dest_t *dest, int job_id),
                (http, dest, job_id))
KM_CUPS_FORWARD(cups_dinfo_t *, cupsCopyDestInfo, (http_t * http, cups_dest_t *dest), (http, dest))
KM_CUPS_FORWARD(ipp_status_t,
                cupsCreateDestJob,
                (http_t * http,
                 cups_dest_t *dest,
                 cups_dinfo_t *info,
                 int *job_id,
                 const char *title,
                 int num_options,
                 cups_option_t *options),
                (http, dest, info, job_id, title, num_options, options))
KM_CUPS_FORWARD(ipp_t *,
                cupsDoRequest,
                (http_t * http, ipp_t *request, const char *resource),
                (http, request, resource))
KM_CUPS_FORWARD(http_encryption_t, cupsEncryption, (void), ())
KM_CUPS_FORWARD(ipp_attribute_t *,
                cupsFindDestDefault,
                (http_t * http, cups_dest_t *dest, cups_dinfo_t *dinfo, const char *option),
                (http, dest, dinfo, option))
KM_CUPS_FORWARD(ipp_status_t,
                cupsFinishDestDocument,
                (http_t * http, cups_dest_t *dest, cups_dinfo_t *info),
                (http, dest, info))
KM_CUPS_FORWARD(void, cupsFreeDestInfo, (cups_dinfo_t * dinfo), (dinfo))
KM_CUPS_FORWARD(void, cupsFreeDests, (int num_dests, cups_dest_t *dests), (num_dests, dests))
KM_CUPS_FORWARD(int,
                cupsGetDestMediaBySize,
                (http_t * http,
                 cups_dest_t *dest,
                 cups_dinfo_t *dinfo,
                 int width,
                 int length,
                 unsigned flags,
                 cups_size_t *size),
                (http, dest, dinfo, width, length, flags, size))
KM_CUPS_FORWARD(
    int,
    cupsGetDestMediaDefault,
    (http_t * http, cups_dest_t *dest, cups_dinfo_t *dinfo, unsigned flags, cups_size_t *size),
    (http, dest, dinfo, flags, size))
KM_CUPS_FORWARD(int, cupsGetDests2, (http_t * http, cups_dest_t **dests), (http, dests))
KM_CUPS_FORWARD(cups_dest_t *,
                cupsGetNamedDest,
                (http_t * http, const char *name, const char *instance),
                (http, name, instance))
KM_CUPS_FORWARD(const char *,
                cupsGetOption,
                (const char *name, int num_options, cups_option_t *options),
                (name, num_options, options))
KM_CUPS_FORWARD(http_status_t,
                cupsGetPPD3,
                (http_t * http, const char *name, time_t *modtime, char *buffer, size_t bufsize),
                (http, name, modtime, buffer, bufsize))
KM_CUPS_FORWARD(ipp_status_t, cupsLastError, (void), ())
KM_CUPS_FORWARD(const char *, cupsLastErrorString, (void), ())
KM_CUPS_FORWARD(void, cupsRasterClose, (cups_raster_t * r), (r))
KM_CUPS_FORWARD(int,
                cupsRasterInitPWGHeader,
                (cups_page_header2_t * h,
                 pwg_media_t *media,
                 const char *type,
                 int xdpi,
                 int ydpi,
                 const char *sides,
                 const char *sheet_back),
                (h, media, type, xdpi, ydpi, sides, sheet_back))
KM_CUPS_FORWARD(cups_raster_t *,
                cupsRasterOpenIO,
                (cups_raster_iocb_t iocb, void *ctx, cups_mode_t mode),
                (iocb, ctx, mode))
KM_CUPS_FORWARD(unsigned,
                cupsRasterWriteHeader2,
                (cups_raster_t * r, cups_page_header2_t *h),
                (r, h))
KM_CUPS_FORWARD(unsigned,
                cupsRasterWritePixels,
                (cups_raster_t * r, unsigned char *p, unsigned len),
                (r, p, len))
KM_CUPS_FORWARD(const char *, cupsServer, (void), ())
KM_CUPS_FORWARD(http_status_t,
                cupsStartDestDocument,
                (http_t * http,
                 cups_dest_t *dest,
                 cups_dinfo_t *info,
                 int job_id,
                 const char *docname,
                 const char *format,
                 int num_options,
                 cups_option_t *options,
                 int last_document),
                (http, dest, info, job_id, docname, format, num_options, options, last_document))
KM_CUPS_FORWARD(http_status_t,
                cupsWriteRequestData,
                (http_t * http, const char *buffer, size_t length),
                (http, buffer, length))
KM_CUPS_FORWARD(http_uri_status_t,
                httpAssembleURI,
                (http_uri_coding_t encoding,
                 char *uri,
                 int urilen,
                 const char *scheme,
                 const char *username,
                 const char *host,
                 int port,
                 const char *resource),
                (encoding, uri, urilen, scheme, username, host, port, resource))
KM_CUPS_FORWARD(void, httpClose, (http_t * http), (http))
KM_CUPS_FORWARD(http_t *,
                httpConnect2,
                (const char *host,
                 int port,
                 http_addrlist_t *addrlist,
                 int family,
                 http_encryption_t encryption,
                 int blocking,
                 int msec,
                 int *cancel),
                (host, port, addrlist, family, encryption, blocking, msec, cancel))
KM_CUPS_FORWARD(void,
                httpSetTimeout,
                (http_t * http, double timeout, http_timeout_cb_t cb, void *user_data),
                (http, timeout, cb, user_data))
KM_CUPS_FORWARD(void, httpShutdown, (http_t * http), (http))
KM_CUPS_FORWARD(ipp_attribute_t *,
                ippAddString,
                (ipp_t * ipp,
                 ipp_tag_t group,
                 ipp_tag_t value_tag,
                 const char *name,
                 const char *language,
                 const char *value),
                (ipp, group, value_tag, name, language, value))
KM_CUPS_FORWARD(void, ippDelete, (ipp_t * ipp), (ipp))
KM_CUPS_FORWARD(ipp_attribute_t *,
                ippFindAttribute,
                (ipp_t * ipp, const char *name, ipp_tag_t type),
                (ipp, name, type))
KM_CUPS_FORWARD(int, ippGetCount, (ipp_attribute_t * attr), (attr))
KM_CUPS_FORWARD(int,
                ippGetResolution,
                (ipp_attribute_t * attr, int element, int *yres, ipp_res_t *units),
                (attr, element, yres, units))
KM_CUPS_FORWARD(const char *,
                ippGetString,
                (ipp_attribute_t * attr, int element, const char **language),
                (attr, element, language))
KM_CUPS_FORWARD(ipp_t *, ippNewRequest, (ipp_op_t op), (op))
KM_CUPS_FORWARD(int, ippPort, (void), ())
KM_CUPS_FORWARD(pwg_media_t *, pwgMediaForPWG, (const char *pwg), (pwg))
KM_CUPS_FORWARD(pwg_media_t *, pwgMediaForSize, (int width, int length), (width, length))

#pragma GCC diagnostic pop
