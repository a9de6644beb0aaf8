<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="titleAlpha">
        <source>Alpha &amp; more</source>
        <translation>Alpha &amp; mehr</translation>
    </message>
    <message id="messageBeta">
        <source>Beta</source>
        <translation>Beta; zwei</translation>
    </message>
</context>
</TS>
