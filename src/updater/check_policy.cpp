/*
 * Decides what an update check does and turns its end into what the front ends show. run_check
 * either tests the local folder or hands its options to the run function it was given; judge_check
 * takes that result, looks at the folder again and builds a verdict, and verdict_phase maps the
 * verdict's outcome to a phase. Nothing is kept between calls, so the caller carries each result
 * to the next step.
 */
#include "updater/check_policy.h"

#include <utility>

#include "updater/install/client_folder.h"

namespace ostmere {

std::string_view check_opening_detail(CheckKind kind) {
    switch (kind) {
        case CheckKind::check: return "Buscando actualizaciones";
        case CheckKind::repair: return "Verificando y reparando todos los archivos";
        case CheckKind::before_launch: return "Comprobando la última versión antes de abrir Tessil";
    }
    // Reached only by a value outside the enumerators, which gets an empty text.
    return {};
}

Result<std::string> run_check(const CheckOptions& options, RunUpdateFunction run) {
    if (!options.update_url) {
        if (!client_present(options.client_folder)) {
            return fail("No se encontró el cliente Tessil en la carpeta de instalación");
        }
        return std::string("Local");
    }
    if (!options.opening_detail.empty() && options.progress != nullptr) {
        options.progress->send(Progress{.phase = Phase::checking, .detail = std::string(options.opening_detail)});
    }
    return run(UpdateRunOptions{
        .client_folder = options.client_folder,
        .update_url = *options.update_url,
        .cancel_requested = options.cancel_requested,
        .repair = options.repair,
        .progress = options.progress,
        .downloads = options.downloads,
        .rate_limit = options.rate_limit,
        .warnings = options.warnings,
        .trusted_keys = options.trusted_keys,
    });
}

CheckVerdict judge_check(Result<std::string> outcome, const std::filesystem::path& client_folder) {
    if (!outcome) {
        return CheckVerdict{.outcome = CheckOutcome::failed, .detail = std::move(outcome.error().message),
                            .version = {}, .cause = std::move(outcome.error().cause)};
    }
    // Success alone does not make the client ready: a run can end well and the folder still fail
    // this test.
    if (!client_present(client_folder)) {
        return CheckVerdict{.outcome = CheckOutcome::missing, .detail = "El build publicado está incompleto",
                            .version = {}, .cause = {}};
    }
    return CheckVerdict{.outcome = CheckOutcome::ready, .detail = "Cliente actualizado", .version = std::move(*outcome),
                        .cause = {}};
}

Phase verdict_phase(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::ready: return Phase::ready;
        case CheckOutcome::missing: return Phase::missing;
        case CheckOutcome::failed: return Phase::error;
    }
    // A value outside the enumerators is shown as an error, not as ready.
    return Phase::error;
}

}  // namespace ostmere
