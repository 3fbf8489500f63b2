export interface CardAction {
  id: string;
  label: string;
}

export interface Card {
  id: string;
  kind: string;
  tier: string;
  title: string;
  body: string | null;
  secondary: CardAction | null;
  primary: CardAction | null;
  at_ms: number | null;
  app?: string;
  started_ms?: number;
  task_id?: string;
  task_label?: string;
  file_name?: string;
  file_ext?: string;
  outcome?: string;
  undo_until_ms?: number;
  decisions?: number;
  deadline_ms?: number;
}

export interface RecordingStatus {
  state: string;
  session_id: string | null;
  title: string | null;
  platform: string | null;
  started_at_ms: number | null;
  elapsed_ms: number;
  running_since_ms: number | null;
  system_audio?: string;
  live?: string;
  live_reason?: string | null;
  stream_connected?: boolean;
  recent?: { who: string; text: string }[];
}

export interface DictationStatus {
  state: string;
  mode?: string | null;
  route?: string | null;
  model?: string;
  model_progress?: number | null;
  model_bytes?: number | null;
  last_outcome?: string | null;
  last_text?: string | null;
  needs_accessibility?: boolean;
}

export interface UpcomingMeeting {
  key?: string;
  title: string;
  start_ms: number;
  platform: string | null;
}

export interface RuntimeStatus {
  version?: string;
  auth?: { status?: string; user?: { id?: unknown; email?: string | null; name?: string | null; [k: string]: unknown } | null };
  recording?: RecordingStatus;
  upload?: unknown;
  detected?: unknown;
  error?: string | null;
  card?: Card | null;
  upcoming?: UpcomingMeeting[];
  dictation?: DictationStatus;
  slides?: unknown;
  shortcuts?: {
    dictation_key?: string;
    handsfree_shortcut?: string;
    ask_shortcut?: string;
    ask_shortcut_active?: string;
    ask_shortcut_fallback?: boolean;
    capture_shortcut?: string;
  };
  capture?: { video?: { started_ms?: number; title?: string } | null };
  calendar?: { connected?: boolean | null; providers?: unknown[] };
}

export interface UpdateStatus {
  state?: string;
  version?: string;
  deferred?: boolean;
  [k: string]: unknown;
}
