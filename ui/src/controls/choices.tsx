// Two ways to choose: a segmented row of radio buttons and a checkbox with an optional hint.
import type { ReactNode } from "react";
import { Icon } from "./icons";
import { SURFACES, type Surface } from "./surfaces";

interface SegmentedControlProps<T extends string> {
  value: T;
  options: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
  on: Surface;
  label: string;
}

export function SegmentedControl<T extends string>({ value, options, onChange, on, label }: SegmentedControlProps<T>) {
  const dim = SURFACES[on].dim;
  return (
    // Equal columns as wide as the longest label, so no label wraps to fit an equal share.
    <div role="radiogroup" aria-label={label} className="inline-grid auto-cols-fr grid-flow-col overflow-hidden rounded-box border border-edge-strong">
      {options.map((option, i) => {
        const checked = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={checked}
            onClick={() => onChange(option.value)}
            className={`min-h-7 whitespace-nowrap px-2.5 text-label transition-colors duration-hover ${i < options.length - 1 ? "border-r border-edge" : ""} ${
              checked
                ? "bg-highlight-chrome font-semibold text-fg shadow-[inset_0_0_0_1px_var(--interaction)]"
                : `bg-transparent ${dim} hover:bg-highlight-chrome hover:text-fg`
            }`}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

interface CheckboxProps {
  align?: "start" | "center";
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}

export function Checkbox({ align = "center", checked, onChange, label, hint, disabled }: CheckboxProps) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`group flex w-full gap-2 text-left disabled:cursor-not-allowed ${align === "start" ? "items-start" : "items-center"}`}
    >
      <span
        className={`inline-flex h-[calc(15px*var(--text-scale))] w-[calc(15px*var(--text-scale))] shrink-0 items-center justify-center rounded-box border transition-colors duration-hover ${
          align === "start" ? "mt-[calc((var(--line-body)-15px*var(--text-scale))/2)]" : ""
        } ${
          checked
            ? "border-accent bg-highlight-chrome text-fg"
            : "border-edge-strong bg-shell group-enabled:group-hover:border-accent-line group-enabled:group-hover:bg-highlight-chrome"
        }`}
      >
        {checked && <Icon name="check" size={3} />}
      </span>
      <span className="flex min-w-0 flex-col">
        <span className="text-body text-fg">{label}</span>
        {hint !== undefined && hint !== null && <span className="text-label text-fg-secondary">{hint}</span>}
      </span>
    </button>
  );
}
