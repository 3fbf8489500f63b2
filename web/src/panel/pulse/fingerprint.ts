// FNV-1a, 32 bits, over the UTF-8 bytes of a text. The judged map is keyed by it, so the same case asked
// about twice maps to the same entry across page loads.
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export interface JudgeCase {
  kind: "merge" | "close";
  task_ids: string[];
  candidate_user_id?: string;
  evidence: string[];
  confidence: number;
}

export function caseFingerprint(c: Pick<JudgeCase, "kind" | "task_ids" | "candidate_user_id" | "evidence">): string {
  const ids = [...c.task_ids].sort().join(",");
  const evidence = [...new Set(c.evidence)].sort().join(",");
  return fnv1a32(`${c.kind}|${ids}|${c.candidate_user_id ?? ""}|${evidence}`).toString(36);
}
