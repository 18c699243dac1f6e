// A row of controls that folds its view-changing buttons into icons when the labelled row would not
// fit. The labelled width is measured once per text scale, with every label shown; folding follows
// the room the row has, so the labels come back when the room does.
import { createContext, useContext, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useAppStore } from "../appContext";
import { Icon, type IconName } from "./icons";
import { useClientWidth } from "./measure";
import { CHANGES_VIEW, claimAttributes, SURFACES, type Surface } from "./surfaces";

const Folded = createContext(false);

export function Toolbar({ children, collapses = true }: { children: ReactNode; collapses?: boolean }) {
  const scale = useAppStore((s) => s.display.text_scale);
  const row = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<{ scale: number; width: number } | null>(null);
  const available = useClientWidth(row);
  const measuring = collapses && measured?.scale !== scale;

  useLayoutEffect(() => {
    if (measuring && row.current) setMeasured({ scale, width: row.current.scrollWidth });
  }, [measuring, scale]);

  const folded = collapses && !measuring && measured !== null && available !== null && measured.width > available;
  return (
    <div
      ref={row}
      // While measuring the row is as wide as its content, so its scroll width is the labels' width
      // and not the room around them.
      className={`flex items-center gap-1.5 ${measuring ? "w-max flex-nowrap overflow-hidden" : "flex-wrap"}`}
      data-toolbar
      data-collapses={collapses ? undefined : "never"}
      data-folded={folded ? "true" : undefined}
    >
      <Folded.Provider value={folded}>{children}</Folded.Provider>
    </div>
  );
}

interface ToolbarButtonProps {
  label: string;
  icon?: IconName;
  effect: string;
  claim: { kind?: string; recovers?: string };
  expanded?: boolean;
  on?: Surface;
  onClick: () => void;
  disabled?: boolean;
}

export function ToolbarButton({ label, icon, effect, claim, expanded, on = "raised", onClick, disabled }: ToolbarButtonProps) {
  const folded = useContext(Folded);
  const iconOnly = folded && icon !== undefined && effect === CHANGES_VIEW;
  const s = SURFACES[on];
  const colours = on === "log" ? "border-log-hair text-fg-log" : "border-edge-strong text-fg";
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      aria-expanded={expanded}
      title={iconOnly ? label : undefined}
      aria-label={iconOnly ? label : undefined}
      {...claimAttributes({ effect, kind: claim.kind, recovers: claim.recovers })}
      className={`inline-flex shrink-0 items-center gap-1.5 rounded-box border text-label transition-colors duration-hover ${colours} ${s.fill} enabled:hover:border-accent-line enabled:hover:bg-highlight-chrome enabled:active:border-accent ${s.disabled} ${iconOnly ? "p-2" : "px-2 py-1"}`}
    >
      {icon && <Icon name={icon} size={3} />}
      {!iconOnly && <span>{label}</span>}
    </button>
  );
}
