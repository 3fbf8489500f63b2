import { NotebookPen as LucideNotebookPen, Play as LucidePlay, type LucideProps } from "lucide-react";

export function NotebookPen(props: LucideProps) {
  return <LucideNotebookPen {...props} />;
}

export function Play(props: LucideProps) {
  return <LucidePlay {...props} />;
}
