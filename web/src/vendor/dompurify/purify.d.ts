// Types of the vendored copy of DOMPurify (built into vendor/dompurify/purify.js from the npm package).
import DOMPurify from "dompurify";
export default DOMPurify;
