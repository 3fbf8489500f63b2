import { errorMessage } from "./ipc";

export type ErrorKind = "signed_out" | "not_connected" | "offline" | "error";

export const ERROR_FALLBACK = "Vory couldn’t do that. Try again.";

export function errorText(err: unknown): string {
  const msg = err === null || err === undefined ? "" : errorMessage(err);
  const text = msg.replace(/^Error: /, "");
  return text.trim() ? text : ERROR_FALLBACK;
}

const KINDS: Record<string, ErrorKind> = {
  "Your sign-in expired. Sign in again.": "signed_out",
  "Sign in to Vory first.": "signed_out",
  "Not connected. Connect it in Vory on the web.": "not_connected",
  "Can't reach Vory. Check the connection.": "offline",
};

export function errorKind(text: string): ErrorKind {
  return KINDS[text] ?? "error";
}
