/** A turning progress circle in the current text colour. */
export function Spinner({ size = 14, className = "" }: { size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      aria-hidden="true"
      className={`animate-spin shrink-0 ${className}`}
      data-kit="spinner"
    >
      <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="3" opacity="0.25" />
      <path d="M12 .5A11.5 11.5 0 0 1 23.5 12h-3A8.5 8.5 0 0 0 12 3.5Z" fill="currentColor" opacity="0.8" />
    </svg>
  );
}
