// Sign-in and device identity: the session token in the system's credential store, its check against
// the backend (with a retry every 20 s while the backend cannot be reached), the signed-in connection,
// sign-out, and the bodies of the `sign_in` and `sign_out` commands.
//
// Several checks may run at once (a stored token at start-up, hand-overs from the web app). Each run is
// tagged with a generation when it starts; only the newest run's answer changes anything, and a
// sign-out ends every run in flight, so a late answer for an older token never undoes a newer sign-in
// or a sign-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime.h"

namespace vory::core {

// The key the uploader knows the account by: the user's id as text (a JSON text as it is, any other value
// in its compact JSON form), else the email; none when both are empty or absent.
std::optional<std::string> account_key(const User& user);

// The session token's credential entry.
std::optional<std::string> credential_read_token(platform::CredentialStore& store);
// True when the store accepted the token; a refusal is logged.
bool credential_write_token(platform::CredentialStore& store, const std::string& token);
// Deletes the entry (failures are of no consequence: there is nothing left to sign in with either way)
// and forgets the saved token.
void credential_delete_token(Runtime& runtime);

// Restores the stored token at start-up and signs in with it.
Task<void> session_device_task(std::shared_ptr<Runtime> runtime);
// Checks the token with the backend and, when it is accepted, installs the connection. Outcomes are
// reported only through the sign-in status.
Task<void> runtime_sign_in(std::shared_ptr<Runtime> runtime, std::string token, std::optional<std::string> device_id);
// Signs out unless a recording is held (then the status error says why and nothing changes).
Task<void> runtime_sign_out(std::shared_ptr<Runtime> runtime);
// Installs a connection, or removes the current one with none.
void runtime_set_connection(Runtime& runtime, std::optional<SignedInConnection> connection);

// The web app's sign-in page, opened in the default browser.
inline constexpr std::string_view kSignInPath = "/login?from=desktop";

// `sign_in`: registers the deep-link scheme again (a failure is only logged) and opens the sign-in page.
// Each hook answers the error's text, or none on success. Answers null, or the opener's error text.
RuntimeReply sign_in_command(const Runtime& runtime,
                             const std::function<std::optional<std::string>()>& register_schemes,
                             const std::function<std::optional<std::string>(const std::string&)>& open_url);
// `sign_out`: signs out and answers null.
Task<RuntimeReply> sign_out_command(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
