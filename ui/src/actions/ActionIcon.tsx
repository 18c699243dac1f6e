// The glyph on an action's button: none when unset, the named icon when it is one of the action
// icons, the terminal glyph for any other stored name.
import { ACTION_ICONS, DEFAULT_ACTION_ICON, Icon, type IconName } from "../controls";

export function isActionIcon(icon: string): icon is IconName {
  return (ACTION_ICONS as string[]).includes(icon);
}

export function ActionIcon({ icon, size = 4 }: { icon: string; size?: 3 | 4 }) {
  if (icon === "") return null;
  return <Icon name={isActionIcon(icon) ? icon : DEFAULT_ACTION_ICON} size={size} />;
}
