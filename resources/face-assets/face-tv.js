/* The TV face loads this script last, from /face/assets/face-tv.js. A site may put additions for
   its own screens here (plain ES5); the face works the same without them, and this copy adds
   nothing. */
