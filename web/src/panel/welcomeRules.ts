export const WELCOME_STEPS = 5;

export function welcomeStepFrom(v: unknown): number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v < WELCOME_STEPS ? v : 0;
}

export function clampStep(n: number): number {
  return Math.min(WELCOME_STEPS - 1, Math.max(0, n));
}

// A dictated phrase lands in one go; typing by hand grows the text one character at a time.
export function isDictatedGrowth(before: string, after: string): boolean {
  return after.length - before.length >= 2;
}

export interface PracticeState {
  stage: 0 | 1 | 2;
  sawLock: boolean;
  hint: boolean;
}

export function practiceAfterGrowth(s: PracticeState): PracticeState {
  if (s.stage === 0) return { stage: 1, sawLock: false, hint: false };
  if (s.stage === 1) return s.sawLock ? { stage: 2, sawLock: s.sawLock, hint: false } : { ...s, hint: true };
  return s;
}

export function modelSizeMb(bytes: number | undefined): number {
  if (typeof bytes !== "number" || !(bytes > 0)) return 760;
  return Math.max(1, Math.round(bytes / 1048576));
}
