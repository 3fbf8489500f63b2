// The user's settings record, as the settings commands carry it: the native side's `Prefs`, field for
// field, always all of them.
export interface Prefs {
  dictation_enabled: boolean;
  dictation_key: string;
  // Empty: none.
  handsfree_shortcut: string;
  dictation_cleanup: boolean;
  dictation_language: string;
  dictation_engine: string;
  meeting_languages: string[];
  clipboard_history: boolean;
  folders: string[];
  watch_downloads: boolean;
  ask_sees_screen: boolean;
  ask_shortcut: string;
  capture_shortcut: string;
  meeting_snapshots: boolean;
  silence_minutes: number;
  keep_model_warm: boolean;
  labs: string[];
  screen_activity: boolean;
  screen_activity_summarise: boolean;
  screen_activity_excluded: string[];
}

export type PrefKey = keyof Prefs;
// The names of the preferences of one value type, such as the switches.
export type PrefKeyOf<T> = { [K in PrefKey]: Prefs[K] extends T ? K : never }[PrefKey];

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
