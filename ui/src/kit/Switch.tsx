export interface SwitchProps {
  checked: boolean;
  /** Called on every click; the caller flips the value. */
  onChange: (next: boolean) => void;
  disabled?: boolean;
  label: string;
  className?: string;
}

export function Switch({ checked, onChange, disabled = false, label, className = "" }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={
        "relative inline-flex h-5 w-[34px] shrink-0 rounded-full transition-colors duration-200 ease-out " +
        "disabled:cursor-not-allowed disabled:opacity-50 " +
        `${checked ? "bg-accent" : "bg-line-strong"} ${className}`
      }
    >
      <span
        aria-hidden="true"
        className="absolute top-[2px] left-0 size-4 rounded-full bg-raised shadow-knob transition-transform duration-200 ease-out"
        style={{ transform: `translateX(${checked ? 16 : 2}px)` }}
      />
    </button>
  );
}
