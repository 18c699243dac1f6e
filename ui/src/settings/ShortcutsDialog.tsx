// The fixed keyboard shortcuts, grouped by section in the order the table first names them.
import { useApp } from "../appContext";
import { DialogFrame } from "../controls";
import { SHORTCUTS, type Shortcut } from "../shortcuts/registry";

export function shortcutSections(shortcuts: readonly Shortcut[]): Array<{ section: string; rows: Shortcut[] }> {
  const sections: Array<{ section: string; rows: Shortcut[] }> = [];
  for (const shortcut of shortcuts) {
    const held = sections.find((s) => s.section === shortcut.section);
    if (held) held.rows.push(shortcut);
    else sections.push({ section: shortcut.section, rows: [shortcut] });
  }
  return sections;
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const { shortcuts } = useApp();
  return (
    <DialogFrame
      title="Keyboard shortcuts"
      width="w-105"
      help="Each one acts on the tab you are looking at. There is no way to change them yet."
      onClose={onClose}
    >
      <div className="flex flex-col gap-4">
        {shortcutSections(SHORTCUTS).map(({ section, rows }) => (
          <section key={section} aria-label={section} className="flex flex-col gap-1">
            <h3 className="text-label uppercase tracking-label text-fg-secondary">{section}</h3>
            {rows.map((shortcut) => (
              <div key={shortcut.id} className="flex items-center justify-between gap-3 py-1" data-shortcut={shortcut.id}>
                <span className="text-body text-fg">{shortcut.name}</span>
                <kbd className="rounded-box border border-edge-strong px-1.5 py-0.5 font-mono text-label text-fg">
                  {shortcuts.windowsBranch ? shortcut.keys.windows : shortcut.keys.other}
                </kbd>
              </div>
            ))}
          </section>
        ))}
      </div>
    </DialogFrame>
  );
}
