// A drop-down list drawn by the page: a field that opens its entries in a popover menu, so that the
// open list keeps to the window like every other menu (the engine's own list is a toolkit window
// placed on the screen, which ran past the window's bottom).
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { Icon } from "./icons";
import { MenuItem, PopoverMenu, usePressOutside } from "./PopoverMenu";
import { fieldClass } from "./surfaces";

export interface DropDownOption {
  value: string;
  label: string;
}

interface DropDownProps {
  label: string;
  value: string;
  options: DropDownOption[];
  disabled?: boolean;
  onChange: (value: string) => void;
}

export function DropDown({ label, value, options, disabled = false, onChange }: DropDownProps) {
  const [open, setOpen] = useState(false);
  const holder = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLButtonElement>(null);
  const shown = options.find((o) => o.value === value) ?? options[0];

  usePressOutside(open, [holder], () => setOpen(false));
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  return (
    <div ref={holder} className="relative">
      <button
        ref={field}
        type="button"
        aria-label={label}
        aria-haspopup="true"
        aria-expanded={open}
        disabled={disabled}
        data-drop-down
        data-value={shown?.value ?? ""}
        onClick={() => setOpen((o) => !o)}
        className={`${fieldClass()} drop-down-field pr-7 text-left disabled:cursor-not-allowed`}
      >
        <span className="block truncate">{shown?.label ?? ""}</span>
      </button>
      {open && (
        <PopoverMenu align="left" label={`${label} entries`} onClose={() => setOpen(false)} fill>
          {options.map((o) => (
            <MenuItem
              key={o.value}
              marker={o.value === shown?.value ? <Icon name="check" size={3} /> : <span className="w-3 shrink-0" />}
              label={o.label}
              onClick={() => {
                // Closed first, and the focus back on the field, before the choice acts.
                flushSync(() => setOpen(false));
                field.current?.focus();
                onChange(o.value);
              }}
            />
          ))}
        </PopoverMenu>
      )}
    </div>
  );
}
