// The user's settings record, as the settings commands carry it.
export type Prefs = Record<string, unknown> & { dictation_language?: string; dictation_engine?: string; meeting_languages?: string[] };

// What `prefs_get` and `prefs_set` answer: the record after the managed policy, beside the keys the
// policy locks and a few facts about the installation. `prefs_set` itself takes the bare record.
export interface PrefsView {
  prefs?: Prefs;
  locks?: Record<string, string>;
  managed?: boolean;
  screen_context?: boolean;
  version?: string;
  os?: string;
}

// The record inside a settings answer, or null when the answer has none.
export function prefsOf(view: unknown): Prefs | null {
  if (!view || typeof view !== "object") return null;
  const prefs = (view as PrefsView).prefs;
  return prefs && typeof prefs === "object" && !Array.isArray(prefs) ? prefs : null;
}
