// The editor setting's list: which entry a setting selects, and whether a hand-typed value reads
// as one command name. The editor is started without a shell, so the note only warns.

export interface EditorEntry {
  command: string;
  name: string;
}

/** The list value of "Other…"; saved as the empty text. */
export const OTHER = "other…";

const SHELL_CHARACTERS = /[;&|$`(){}<>*?!\\"']/;

export function isCommandName(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.split(/\s+/).length === 1 && !SHELL_CHARACTERS.test(trimmed);
}

export function selectedEditor(editor: string, installed: readonly EditorEntry[], otherChosen: boolean): string {
  if (otherChosen) return OTHER;
  if (editor === "") return "";
  return installed.some((e) => e.command === editor) ? editor : OTHER;
}

/** The installed editors from a scan's reply; anything else in it is left out. */
export function readEditors(reply: unknown): EditorEntry[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(
    (e): e is EditorEntry => !!e && typeof e === "object" && typeof e.command === "string" && typeof e.name === "string",
  );
}

export function commandNameNote(editor: string): string | null {
  if (editor === "" || isCommandName(editor)) return null;
  return `"${editor}" is not a command name — one word, no shell characters.`;
}
