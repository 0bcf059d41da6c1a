/*
 * Turns a failed request into one fixed Spanish sentence, judging by the proxy's status first and
 * by libcurl's code only when that status is below 300.
 */
#include "updater/transfer/send_failure.h"

#include <curl/curl.h>

namespace ostmere {

// Each view returned points at a string literal, so it stays valid after the failure is gone.
std::string_view send_failure_text(const SendFailure& failure) {
    // A refused tunnel comes back as a receive error: the proxy's status tells it apart.
    if (failure.proxy_status >= 300) return "El proxy no dejó pasar la conexión con el servidor de actualizaciones";
    // A tunnel answered with 200 gets here, so a later TLS failure is still told as one.
    switch (static_cast<CURLcode>(failure.curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST: return "No se encontró el servidor de actualizaciones";
        case CURLE_COULDNT_RESOLVE_PROXY: return "No se encontró el proxy";
        case CURLE_COULDNT_CONNECT: return "No se pudo conectar con el servidor de actualizaciones";
        // The proxy's own handshake failed; the player reads the same sentence as for a refused
        // tunnel.
        case CURLE_PROXY: return "El proxy no dejó pasar la conexión con el servidor de actualizaciones";
        case CURLE_OPERATION_TIMEDOUT: return "El servidor de actualizaciones no respondió a tiempo";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return "No se pudo establecer una conexión segura con el servidor de actualizaciones";
        // Also takes a receive error with proxy status 0, which has no refusal to report.
        default: return "No se pudo comunicar con el servidor de actualizaciones";
    }
}

}  // namespace ostmere
