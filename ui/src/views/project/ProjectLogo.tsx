// A project's logo image, or its initials while there is none, it loads, or it cannot be read.
import { useEffect, useState } from "react";
import { useApp } from "../../appContext";

/** Two initials of a name in any script, upper case; "??" when it has no letters or digits. */
export function monogram(name: string): string {
  const pieces = name.split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  const letters =
    pieces.length >= 2 ? Array.from(pieces[0])[0] + Array.from(pieces[1])[0] : Array.from(pieces[0] ?? "").slice(0, 2).join("");
  return letters.toUpperCase() || "??";
}

interface ProjectLogoProps {
  name: string;
  logo: string | null;
  size: number;
  ratio?: number;
}

export function ProjectLogo({ name, logo, size, ratio }: ProjectLogoProps) {
  const { commands } = useApp();
  const [image, setImage] = useState<{ file: string; url: string } | null>(null);

  useEffect(() => {
    if (!logo) return;
    let current = true;
    commands.readProjectLogo(logo).then(
      (url) => {
        if (current && typeof url === "string") setImage({ file: logo, url });
      },
      (error) => console.warn("logo:", error),
    );
    return () => {
      current = false;
    };
  }, [commands, logo]);

  const box = `calc(${size}px * var(--text-scale))`;
  if (logo && image && image.file === logo) {
    return (
      <img
        src={image.url}
        alt=""
        data-logo
        className="shrink-0 rounded-box border border-edge object-cover"
        style={{ width: box, height: box }}
      />
    );
  }
  return (
    <span
      data-logo
      className="inline-flex shrink-0 select-none items-center justify-center rounded-box border border-edge-strong bg-panel-2 text-label-micro font-semibold uppercase text-fg-secondary"
      style={{
        width: box,
        height: box,
        ...(ratio !== undefined ? { fontSize: `max(var(--size-label-micro), calc(${size}px * var(--text-scale) * ${ratio}))` } : {}),
      }}
    >
      {monogram(name)}
    </span>
  );
}
