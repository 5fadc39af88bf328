import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  icon?: ReactNode;
}

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-accent text-on-accent enabled:hover:bg-accent-hover",
  secondary: "bg-raised text-ink border border-line-strong enabled:hover:bg-hover",
  danger:
    "bg-tone-danger-bg text-tone-danger border border-tone-danger/25 enabled:hover:border-tone-danger/50",
  ghost: "bg-transparent text-body enabled:hover:bg-hover enabled:hover:text-ink",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 px-2.5 text-[12px] gap-1.5",
  md: "h-8 px-3.5 text-[13px] gap-2",
  lg: "h-9 px-4 text-[13px] gap-2",
};

export function Button({
  variant = "primary",
  size = "md",
  loading = false,
  icon,
  disabled,
  className = "",
  type = "button",
  children,
  ...rest
}: ButtonProps) {
  const inert = Boolean(disabled) || loading;
  return (
    <button
      {...rest}
      type={type}
      disabled={inert}
      aria-busy={loading || undefined}
      className={
        "inline-flex items-center justify-center whitespace-nowrap rounded-md font-medium " +
        "transition-colors duration-150 ease-standard " +
        "disabled:cursor-not-allowed disabled:opacity-55 " +
        `${VARIANTS[variant]} ${SIZES[size]} ${className}`
      }
    >
      {loading ? (
        <Spinner />
      ) : icon ? (
        <span className="inline-flex shrink-0" aria-hidden="true">
          {icon}
        </span>
      ) : null}
      {children}
    </button>
  );
}
