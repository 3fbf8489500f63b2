export const WELCOME_STEPS = 5;

export function welcome_step_from(v: unknown): number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v < WELCOME_STEPS ? v : 0;
}

export function clamp_step(n: number): number {
  return Math.min(WELCOME_STEPS - 1, Math.max(0, n));
}

// A dictated phrase lands in one go; typing by hand grows the text one character at a time.
export function is_dictated_growth(before: string, after: string): boolean {
  return after.length - before.length >= 2;
}

export interface PracticeState {
  stage: 0 | 1 | 2;
  sawLock: boolean;
  hint: boolean;
}

export function practice_after_growth(s: PracticeState): PracticeState {
  if (s.stage === 0) return { stage: 1, sawLock: false, hint: false };
  if (s.stage === 1) return s.sawLock ? { stage: 2, sawLock: s.sawLock, hint: false } : { ...s, hint: true };
  return s;
}

export function model_size_mb(bytes: number | undefined): number {
  if (typeof bytes !== "number" || !(bytes > 0)) return 760;
  return Math.max(1, Math.round(bytes / 1048576));
}
